#pragma once
// A list model whose rows carry a key: an update inserts, removes, moves and changes rows and
// never resets, so a delegate lives as long as its row (a click between press and release, the
// scroll position and loaded images survive every refresh).
#include <vector>

#include <QAbstractListModel>
#include <QByteArray>
#include <QString>
#include <QVariantList>

namespace vyr_scan::window {

class KeyedModel final : public QAbstractListModel {
    Q_OBJECT

  public:
    struct Row {
        QString key;
        QVariantList values;  // in the order of the role names
        bool operator==(const Row&) const = default;
    };

    KeyedModel(QList<QByteArray> roles, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // Makes the rows equal to `rows` (keys unique) in the fewest steps it finds.
    void update(std::vector<Row> rows);
    const std::vector<Row>& rows() const { return rows_; }

  private:
    QList<QByteArray> roles_;
    std::vector<Row> rows_;
};

}  // namespace vyr_scan::window
