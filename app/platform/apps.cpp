/*
 * Builds the application list from two GIO queries and looks up the name of a single desktop file.
 * The list's two queries share one set of ids, so their order decides the group: an application
 * already taken as a PDF viewer is skipped in the full list. Each group is then sorted by itself
 * and the viewers are put first.
 */
#include "platform/apps.hpp"

#include <algorithm>
#include <set>
#include <tuple>

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

namespace vyr_scan::platform {
namespace {

struct Listed {
    AppEntry app;
    std::string key;  // the display name, case folded
};

// The shown applications of the list, with a desktop file each; ids already taken are skipped.
void take(GList* infos, std::set<std::string>& ids, std::vector<Listed>& out) {
    for (GList* at = infos; at; at = at->next) {
        auto* info = G_APP_INFO(at->data);
        if (!g_app_info_should_show(info) || !G_IS_DESKTOP_APP_INFO(info)) continue;
        const char* file = g_desktop_app_info_get_filename(G_DESKTOP_APP_INFO(info));
        const char* id = g_app_info_get_id(info);
        const char* name = g_app_info_get_display_name(info);
        if (!file || !name) continue;
        // An entry without an id is known by its file path. This comes after the checks above, so
        // an entry passed over does not claim its id.
        if (!ids.insert(id ? id : file).second) continue;
        gchar* folded = g_utf8_casefold(name, -1);
        out.push_back({{name, file}, folded ? folded : name});
        g_free(folded);
    }
    // The list and its references end here; names and paths were copied into out before.
    g_list_free_full(infos, g_object_unref);
}

void sort_by_name(std::vector<Listed>& list) {
    std::stable_sort(list.begin(), list.end(), [](const Listed& a, const Listed& b) {
        // "Okular" and "okular" share a key, so the name itself decides, capital first.
        return std::tie(a.key, a.app.name) < std::tie(b.key, b.app.name);
    });
}

}  // namespace

std::vector<AppEntry> list_apps() {
    std::set<std::string> ids;
    std::vector<Listed> viewers, rest;
    take(g_app_info_get_all_for_type("application/pdf"), ids, viewers);
    take(g_app_info_get_all(), ids, rest);
    sort_by_name(viewers);
    sort_by_name(rest);
    std::vector<AppEntry> out;
    out.reserve(viewers.size() + rest.size());
    for (auto* group : {&viewers, &rest})
        for (auto& l : *group) out.push_back(std::move(l.app));
    return out;
}

std::optional<std::string> app_display_name(const std::filesystem::path& file) {
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(file.c_str());
    if (!info) return std::nullopt;
    std::optional<std::string> name;
    if (const char* shown = g_app_info_get_display_name(G_APP_INFO(info))) name = shown;
    g_object_unref(info);
    return name;
}

}  // namespace vyr_scan::platform
