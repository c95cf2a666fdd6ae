/*
 * Turns a new list of rows into the row signals a view needs to follow it. update() first drops
 * the rows whose key is gone, then walks the new list from the top and inserts, moves or changes
 * until each position is right, so the rows above the current one are already final.
 */
#include "main/window/list_models.hpp"

#include <unordered_set>

namespace vyr_scan::window {

KeyedModel::KeyedModel(QList<QByteArray> roles, QObject* parent)
    : QAbstractListModel(parent), roles_(std::move(roles)) {}

int KeyedModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(rows_.size());
}

QVariant KeyedModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= int(rows_.size())) return {};
    const auto& row = rows_[size_t(index.row())];
    // The key sits at Qt::UserRole and values[0] one above it; Qt's built-in roles give a negative
    // index and an empty answer.
    const int at = role - Qt::UserRole - 1;
    if (role == Qt::UserRole) return row.key;
    if (at < 0 || at >= int(row.values.size())) return {};
    return row.values[at];
}

QHash<int, QByteArray> KeyedModel::roleNames() const {
    QHash<int, QByteArray> names;
    names.insert(Qt::UserRole, "key");
    for (int i = 0; i < roles_.size(); ++i) names.insert(Qt::UserRole + 1 + i, roles_[i]);
    return names;
}

void KeyedModel::update(std::vector<Row> rows) {
    std::unordered_set<QString> wanted;
    for (const auto& r : rows) wanted.insert(r.key);
    // Runs backwards so that a removal does not shift the rows still to be visited.
    for (int i = int(rows_.size()) - 1; i >= 0; --i) {
        if (wanted.count(rows_[size_t(i)].key)) continue;
        beginRemoveRows({}, i, i);
        rows_.erase(rows_.begin() + i);
        endRemoveRows();
    }
    for (size_t i = 0; i < rows.size(); ++i) {
        size_t found = i;
        while (found < rows_.size() && rows_[found].key != rows[i].key) ++found;
        if (found == rows_.size()) {
            beginInsertRows({}, int(i), int(i));
            rows_.insert(rows_.begin() + long(i), rows[i]);
            endInsertRows();
            continue;
        }
        // The search began at i, so the row can only move up. From A B C to C A B, C goes from 2
        // to 0 and the other two then match.
        if (found != i) {
            beginMoveRows({}, int(found), int(found), {}, int(i));
            auto moved = std::move(rows_[found]);
            rows_.erase(rows_.begin() + long(found));
            rows_.insert(rows_.begin() + long(i), std::move(moved));
            endMoveRows();
        }
        if (rows_[i].values != rows[i].values) {
            // Stays empty when values were only cut off at the end; Qt reads an empty list as all
            // roles changed.
            QList<int> changed;
            for (int r = 0; r < rows[i].values.size(); ++r)
                if (r >= rows_[i].values.size() || rows_[i].values[r] != rows[i].values[r])
                    changed.push_back(Qt::UserRole + 1 + r);
            rows_[i].values = std::move(rows[i].values);
            emit dataChanged(index(int(i)), index(int(i)), changed);
        }
    }
}

}  // namespace vyr_scan::window
