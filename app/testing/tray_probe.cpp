// Shows the status item in a real tray (run it under testing/tray-session) and checks it from
// outside, as a tray host sees it.
//   vyr_tray_probe --dbus        StatusNotifierItem and com.canonical.dbusmenu: the item, its
//                                icon, labels, enabled flags, and clicks reaching poll()
//   vyr_tray_probe --app PROGRAM SIM
//                                the program itself on a copy of the simulated scanner SIM with
//                                one sheet: its menu over D-Bus, Scan starting a batch, Quit
//   vyr_tray_probe --shot FILE   an XEmbed tray: clicks the icon and saves the screen with the
//                                open menu
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <QApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QMenu>
#include <QPixmap>
#include <QProcess>
#include <QProcessEnvironment>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTest>
#include <QWidget>
#include <QWindow>

#include "tray/tray.hpp"

namespace {

using vyr_scan::tray::Tray;
using vyr_scan::tray::TrayCommand;
using vyr_scan_core::config::Config;

// Failed checks so far, shared by the three modes. A failed check does not stop the run: each mode
// goes on as far as it can and turns this count into its exit status at the end, while a missing
// prerequisite, such as no tray host, ends it at once with 1.
int failures = 0;

// Reports one check and counts it if it failed; the caller must return by itself when it cannot go
// on. The flush keeps these lines in order with the output of the program that run_app starts,
// which goes to the same stdout.
void check(bool ok, const std::string& what) {
    std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
    std::fflush(stdout);
    failures += ok ? 0 : 1;
}

// Builds the same three profiles at each call, so build and refresh are given equal lists. "R&D"
// tests how an ampersand gets through to the host, and the current profile is the last one, so a
// tick simply put on the first row would be noticed.
Config settings() {
    Config c;
    for (auto [id, name] : {std::pair{"a", "A"}, {"rd", "R&D"}, {"b", "b"}}) {
        vyr_scan_core::profile::Profile p;
        p.id = id;
        p.name = name;
        c.profiles.push_back(p);
    }
    c.current = "b";
    return c;
}

// Given to build as the icon's colour and compared with the icon's pixels in run_dbus, channel by
// channel.
const QColor kText{0xec, 0xeb, 0xe7};

// ---- the item over D-Bus, from a connection of its own

QDBusConnection outside() {
    // Qt keeps connections by name, so the first call opens "probe" and later ones get the same
    // connection back. It is apart from the process's default session connection, so the requests
    // really cross the bus.
    return QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("probe"));
}

// Waits while serving this process's own item, which answers on this thread.
QDBusMessage call(const QString& service, const QString& path, const QString& interface,
                  const QString& method, const QVariantList& args = {}) {
    auto msg = QDBusMessage::createMethodCall(service, path, interface, method);
    msg.setArguments(args);
    // BlockWithGui keeps the event loop running during the wait. A plain blocking call would hold
    // up the thread that has to answer, and would end in the 5 s timeout. Other events are
    // therefore handled inside this call too. A timeout or refusal comes back as an error message,
    // which callers see by its type.
    return outside().call(msg, QDBus::BlockWithGui, 5000);
}

// Gives an invalid QVariant when the call fails. That converts to an empty string, list or path,
// so callers can poll with it or check the converted value without a separate error case.
QVariant property(const QString& service, const QString& path, const QString& interface,
                  const QString& name) {
    auto reply = call(service, path, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"),
                      {interface, name});
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        return {};
    }
    // Get wraps its answer in a D-Bus variant, so the value has to be taken out of two layers.
    return reply.arguments().front().value<QDBusVariant>().variant();
}

// One picture of an icon, four bytes a pixel in the order alpha, red, green, blue: 36x36 takes
// 5184 bytes.
struct Pixmap {
    int width = 0;
    int height = 0;
    QByteArray argb;  // big-endian ARGB32
};

// Reads an array of (width, height, bytes) structures. Reading moves the argument's position on,
// so the fields must be taken in this order and each begin needs its end, or whatever follows is
// read from the wrong place.
std::vector<Pixmap> read_pixmaps(const QDBusArgument& arg) {
    std::vector<Pixmap> out;
    arg.beginArray();
    while (!arg.atEnd()) {
        Pixmap p;
        arg.beginStructure();
        arg >> p.width >> p.height >> p.argb;
        arg.endStructure();
        out.push_back(p);
    }
    arg.endArray();
    return out;
}

// One menu entry as dbusmenu sends it: id, properties and children. The id is what a click must
// name.
struct Node {
    int id = 0;
    QVariantMap props;
    std::vector<Node> children;

    std::string label() const { return props.value(QStringLiteral("label")).toString().toStdString(); }
    // The protocol leaves out properties that have their default value, so a missing "enabled"
    // means the entry is on.
    bool enabled() const { return props.value(QStringLiteral("enabled"), true).toBool(); }
    bool separator() const {
        return props.value(QStringLiteral("type")).toString() == QStringLiteral("separator");
    }
};

// Reads one (id, properties, children) structure and, by calling itself, the whole tree below it.
Node read_node(const QDBusArgument& arg) {
    Node n;
    arg.beginStructure();
    arg >> n.id >> n.props;
    arg.beginArray();
    while (!arg.atEnd()) {
        QDBusVariant child;
        arg >> child;
        // Each child is packed in a variant that holds a structure of the same shape, so it is
        // unpacked before it is read.
        n.children.push_back(read_node(child.variant().value<QDBusArgument>()));
    }
    arg.endArray();
    arg.endStructure();
    return n;
}

// Writes an entry as text, so that a whole menu can be compared and printed as one string: a
// disabled entry reads "Scan" off, a submenu "Profile" ["    A", "✓ b"], and a separator is a bare
// dash.
std::string describe(const Node& n) {
    if (n.separator()) {
        return "-";
    }
    std::string s = fmt::format("\"{}\"{}", n.label(), n.enabled() ? "" : " off");
    if (!n.children.empty()) {
        s += " [";
        for (size_t i = 0; i < n.children.size(); ++i) {
            s += (i ? ", " : "") + describe(n.children[i]);
        }
        s += "]";
    }
    return s;
}

// Joins the top entries with " | " and leaves out the root itself. The empty node of a failed
// GetLayout gives an empty string, which matches no expected menu, so a polling caller simply
// tries again.
std::string describe_menu(const Node& root) {
    std::string s;
    for (size_t i = 0; i < root.children.size(); ++i) {
        s += (i ? " | " : "") + describe(root.children[i]);
    }
    return s;
}

// Searches depth first for the exact label, tick and indent included, and gives null when there is
// none. The pointer leads into the given tree, so it must not be used after that tree is assigned
// anew.
const Node* find(const Node& n, const std::string& label) {
    if (n.label() == label) {
        return &n;
    }
    for (const auto& c : n.children) {
        if (const Node* f = find(c, label)) {
            return f;
        }
    }
    return nullptr;
}

struct ItemAddress {
    QString service;
    QString path = QStringLiteral("/StatusNotifierItem");
};

// Takes the first item the watcher lists, so the session should hold no other. An empty answer
// covers both "none yet" and a watcher that did not reply, which lets callers poll.
std::optional<ItemAddress> registered_item() {
    auto items =
        property(QStringLiteral("org.kde.StatusNotifierWatcher"), QStringLiteral("/StatusNotifierWatcher"),
                 QStringLiteral("org.kde.StatusNotifierWatcher"),
                 QStringLiteral("RegisteredStatusNotifierItems"))
            .toStringList();
    if (items.isEmpty()) {
        return std::nullopt;
    }
    ItemAddress at;
    const QString& entry = items.front();
    // An entry is either a bare service or a service followed by a path. ":1.5/StatusNotifierItem"
    // splits at index 4 into ":1.5" and "/StatusNotifierItem"; without a slash the default path
    // stays.
    const auto slash = entry.indexOf(u'/');
    at.service = slash < 0 ? entry : entry.left(slash);
    if (slash >= 0) {
        at.path = entry.mid(slash);
    }
    return at;
}

// The item's whole menu as dbusmenu gives it; an empty node when the call fails.
Node menu_layout(const ItemAddress& item, const QString& menu_path) {
    // Asks from the root entry 0, to any depth (-1), for all properties (the empty list).
    auto reply = call(item.service, menu_path, QStringLiteral("com.canonical.dbusmenu"),
                      QStringLiteral("GetLayout"), {0, -1, QStringList()});
    // The reply holds a revision number and then the layout, hence the two arguments and index 1
    // below.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() < 2) {
        return Node{};
    }
    return read_node(reply.arguments()[1].value<QDBusArgument>());
}

// Waits for the tray host; a failed check when none comes.
bool tray_host_appears(const std::string& what) {
    const bool up = QTest::qWaitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 20000);
    // Only the failure is reported here; a host that is there leaves no line in the output.
    if (!up) check(false, what);
    return up;
}

// The status item showing "Ready" once the tray host is there; none after a failed check.
std::optional<Tray> ready_tray(const std::string& host, const std::string& built) {
    // The host must be there before build is called, since the item is built for a tray that can
    // take it.
    if (!tray_host_appears(host)) return std::nullopt;
    auto tray = vyr_scan::tray::build(vyr_scan::tray::system_host(), settings().profiles, kText);
    check(tray.has_value(), built);
    if (tray) vyr_scan::tray::refresh(*tray, "Ready", true, settings());
    return tray;
}

int run_dbus() {
    auto tray = ready_tray("a tray host is registered", "build gives a status item with a tray host");
    if (!tray) {
        return 1;
    }

    std::optional<ItemAddress> item;
    (void)QTest::qWaitFor([&] { return (item = registered_item()).has_value(); }, 10000);
    check(item.has_value(), "the watcher lists the item");
    if (!item) {
        return 1;
    }
    const QString sni = QStringLiteral("org.kde.StatusNotifierItem");
    // Asks the item anew at each call, so a value is as fresh as its reading.
    auto get = [&](const char* name) {
        return property(item->service, item->path, sni, QString::fromUtf8(name));
    };

    check(get("Title").toString() == QStringLiteral("Vyr Scan"), "title \"Vyr Scan\"");
    {
        const auto tip = get("ToolTip").value<QDBusArgument>();
        QString icon_name, title, text;
        tip.beginStructure();
        tip >> icon_name;
        // The result is dropped on purpose: the tooltip is icon name, pictures, title, text, and
        // the pictures must be read to reach the title.
        read_pixmaps(tip);
        tip >> title >> text;
        tip.endStructure();
        check(title == QStringLiteral("Vyr Scan"), fmt::format("tooltip \"{}\"", title.toStdString()));
    }
    {
        const auto pixmaps = read_pixmaps(get("IconPixmap").value<QDBusArgument>());
        std::string sizes;
        bool found = false;
        for (const auto& p : pixmaps) {
            sizes += fmt::format(" {}x{}", p.width, p.height);
            // Other sizes are passed over but still listed in the message of the last check, and
            // the byte count is tested before the pixels are indexed.
            if (p.width != 36 || p.height != 36 || p.argb.size() != 36 * 36 * 4) {
                continue;
            }
            found = true;
            int opaque = 0;
            bool coloured = true;
            for (int i = 0; i < p.argb.size(); i += 4) {
                const auto a = static_cast<uchar>(p.argb[i]);
                // Fully transparent pixels carry no colour to compare.
                if (a == 0) {
                    continue;
                }
                ++opaque;
                // Once false it stays false. A half-transparent pixel also fails, as its alpha is
                // not 255.
                coloured = coloured && a == 255 && static_cast<uchar>(p.argb[i + 1]) == kText.red() &&
                           static_cast<uchar>(p.argb[i + 2]) == kText.green() &&
                           static_cast<uchar>(p.argb[i + 3]) == kText.blue();
            }
            // The exact count pins the drawn shape, so a change to the icon's drawing changes this
            // number as well.
            check(opaque == 322, fmt::format("icon 36x36 with {} opaque pixels", opaque));
            check(coloured, "opaque pixels in the text colour");
        }
        check(found, "a 36x36 icon among the pixmaps:" + sizes);
    }

    const auto menu_path = get("Menu").value<QDBusObjectPath>().path();
    check(!menu_path.isEmpty(), "the item names its menu");
    const QString dbusmenu = QStringLiteral("com.canonical.dbusmenu");
    // Fetches a new tree each time; a tree read earlier does not follow later changes of the menu.
    auto layout = [&] { return menu_layout(*item, menu_path); };
    Node root = layout();
    // Qt sends the first "&" of "R&&D" as dbusmenu's mnemonic marker "_": hosts show "R&D".
    const std::string ready_menu =
        "\"Scanner: Ready\" off | - | \"Scan\" | \"Profile\" [\"    A\", \"    R_&D\", \"✓ b\"] | - | "
        "\"Open Vyr Scan\" | \"Quit Vyr Scan\"";
    // The whole menu is compared at once, so a wrong order, tick, indent or enabled flag fails
    // here, and the message shows what came instead.
    check(describe_menu(root) == ready_menu, "menu: " + describe_menu(root));
    if (const Node* profile = find(root, "Profile")) {
        check(
            profile->props.value(QStringLiteral("children-display")).toString() == QStringLiteral("submenu"),
            "\"Profile\" is a submenu");
    }

    // Clicks as a host sends them; the status line's is dropped.
    std::vector<std::string> clicked;
    // Five clicks, four commands expected: the status line is disabled, and its click is still
    // answered on the bus.
    for (const char* label : {"Scan", "✓ b", "Scanner: Ready", "Open Vyr Scan", "Quit Vyr Scan"}) {
        const Node* n = find(root, label);
        if (n == nullptr) {
            check(false, fmt::format("item \"{}\" found", label));
            continue;
        }
        // Event takes the entry's id, the event name, a variant of data and an unsigned timestamp,
        // so the 0 is wrapped and the last argument is 0u.
        auto reply = call(item->service, menu_path, dbusmenu, QStringLiteral("Event"),
                          {n->id, QStringLiteral("clicked"), QVariant::fromValue(QDBusVariant(0)), 0u});
        check(reply.type() == QDBusMessage::ReplyMessage, fmt::format("\"clicked\" on \"{}\" sent", label));
    }
    std::vector<TrayCommand> commands;
    (void)QTest::qWaitFor(
        [&] {
            // Each poll hands over what has come since the one before, so the commands are
            // gathered over several rounds.
            for (auto& c : vyr_scan::tray::poll(*tray)) {
                commands.push_back(c);
            }
            return commands.size() >= 4;
        },
        5000);
    // The wait ends at the fourth command. One more round of events and a last poll bring out a
    // surplus one, which would make the comparison below fail.
    QCoreApplication::processEvents();
    for (auto& c : vyr_scan::tray::poll(*tray)) {
        commands.push_back(c);
    }
    using C = TrayCommand;
    check(commands == std::vector<C>{{C::Scan{}}, {C::Profile{"b"}}, {C::Open{}}, {C::Quit{}}},
          fmt::format("poll gives Scan, Profile \"b\", Open, Quit ({} commands)", commands.size()));
    check(vyr_scan::tray::poll(*tray).empty(), "a second poll gives nothing");

    // A click on the icon itself opens the same menu.
    auto activated = call(item->service, item->path, sni, QStringLiteral("Activate"), {10, 10});
    check(activated.type() == QDBusMessage::ReplyMessage, "Activate sent");
    check(QTest::qWaitFor([&] { return tray->menu->isVisible(); }, 5000), "Activate pops up the menu");
    // Closed again so that the open popup does not stand in the way of the refresh that follows.
    tray->menu->hide();

    // A refresh reaches the host.
    vyr_scan::tray::refresh(*tray, "Scanning", false, settings());
    (void)QTest::qWaitFor([&] { return describe_menu(layout()).rfind("\"Scanner: Scanning\"", 0) == 0; },
                          5000);
    // Read again after the wait, so the check and its message use the refreshed menu.
    root = layout();
    const Node* scan = find(root, "Scan");
    check(find(root, "Scanner: Scanning") != nullptr && scan != nullptr && !scan->enabled(),
          "after a refresh: " + describe_menu(root));
    return failures == 0 ? 0 : 1;
}

// ---- the application itself beside the tray, on a simulated scanner with one sheet

bool has_batch(const std::filesystem::path& data) {
    // With the error code nothing is thrown when the folder does not exist yet or changes while
    // the program writes to it. An error ends the walk with false, and the caller's next poll
    // looks again.
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(data / "batches", ec), end; !ec && it != end;
         it.increment(ec)) {
        if (it->path().filename() == "state.json") {
            return true;
        }
    }
    return false;
}

int run_app(const QString& program, const QString& sim) {
    if (!tray_host_appears("a tray host is registered")) {
        return 1;
    }
    namespace fs = std::filesystem;
    // The session must set VYR_TRAY_HOME. Everything this mode writes, and the program's own data
    // and home, goes below it.
    const fs::path work = fs::path(qEnvironmentVariable("VYR_TRAY_HOME").toStdString()) / "app";
    const fs::path data = work / "data";
    fs::create_directories(data);
    fs::create_directories(work / "home");
    // Works on a copy because the configuration is added to below. Nothing is overwritten: files
    // left there by an earlier run make the copy throw, so the folder must be fresh.
    fs::copy(sim.toStdString(), work / "sim", fs::copy_options::recursive);
    // A gray sheet: white paper with a dark band.
    {
        const int w = 620, h = 877;
        std::string pgm = fmt::format("P5\n{} {}\n255\n", w, h);
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                // The comparisons are strict: rows 101 to 139 and columns 61 to 559 are dark (20),
                // which is a band of 499 by 39 pixels, and the rest is 235.
                pgm.push_back(static_cast<char>(y > 100 && y < 140 && x > 60 && x < 560 ? 20 : 235));
            }
        }
        std::FILE* f = std::fopen((work / "sheet.pgm").c_str(), "wb");
        std::fwrite(pgm.data(), 1, pgm.size(), f);
        std::fclose(f);
        // Appends, so the simulator's own settings stay and the sheet is added to them. Both files
        // are closed before the program starts and can be read in full.
        f = std::fopen((work / "sim" / "sane.d" / "sim.conf").c_str(), "a");
        std::fprintf(f, "sheet front=%s\n", (work / "sheet.pgm").c_str());
        std::fclose(f);
    }

    QProcess app;
    // Starts from this process's environment, so the program finds the same session bus and
    // display; only its folders are redirected.
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("VYR_SCAN_HOME"), QString::fromStdString(data.string()));
    env.insert(QStringLiteral("VYR_SCAN_SANE"), QString::fromStdString((work / "sim").string()));
    env.insert(QStringLiteral("HOME"), QString::fromStdString((work / "home").string()));
    env.remove(QStringLiteral("VYR_SCAN_SNAPSHOT"));
    app.setProcessEnvironment(env);
    app.setProcessChannelMode(QProcess::ForwardedChannels);
    app.start(program, {});
    check(app.waitForStarted(10000), "the program started");

    std::optional<ItemAddress> item;
    (void)QTest::qWaitFor([&] { return (item = registered_item()).has_value(); }, 20000);
    check(item.has_value(), "the watcher lists the program's item");
    if (!item) {
        // Without an item there is no menu to quit by, so the program is ended here instead of
        // outliving the probe.
        app.kill();
        app.waitForFinished();
        return 1;
    }
    const QString sni = QStringLiteral("org.kde.StatusNotifierItem");
    const auto title =
        property(item->service, item->path, sni, QStringLiteral("Title")).toString().toStdString();
    check(title == "Vyr Scan", fmt::format("title \"{}\"", title));
    const auto menu_path =
        property(item->service, item->path, sni, QStringLiteral("Menu")).value<QDBusObjectPath>().path();
    const QString dbusmenu = QStringLiteral("com.canonical.dbusmenu");
    auto layout = [&] { return menu_layout(*item, menu_path); };
    // The sheet in the feeder: the scanner reads "Paper loaded", and Scan is on.
    const std::string loaded = "\"Scanner: Paper loaded\" off | - | \"Scan\" |";
    // rfind from position 0 tests the beginning alone, so the profiles and what follows do not
    // matter for the wait.
    const bool ready = QTest::qWaitFor([&] { return describe_menu(layout()).rfind(loaded, 0) == 0; }, 60000);
    Node root = layout();
    const std::string menu = describe_menu(root);
    check(ready, "menu once the scanner is ready: " + menu);
    const std::string tail = "] | - | \"Open Vyr Scan\" | \"Quit Vyr Scan\"";
    // Only the first two profiles and the end of the menu are fixed; more profiles may stand
    // between them. The size test comes first because the subtraction is unsigned and would wrap
    // on a shorter menu.
    check(menu.find(" | \"Profile\" [\"✓ Documents\", \"    Receipts\"") != std::string::npos &&
              menu.size() > tail.size() && menu.compare(menu.size() - tail.size(), tail.size(), tail) == 0,
          "the current profile is ticked, the others indented; Open and Quit end the menu");

    // Looks the label up in root as it is at the moment of the click, so root must be read again
    // after the menu has changed.
    auto click = [&](const char* label) {
        const Node* n = find(root, label);
        if (n == nullptr) {
            check(false, fmt::format("item \"{}\" found", label));
            return;
        }
        auto reply = call(item->service, menu_path, dbusmenu, QStringLiteral("Event"),
                          {n->id, QStringLiteral("clicked"), QVariant::fromValue(QDBusVariant(0)), 0u});
        check(reply.type() == QDBusMessage::ReplyMessage, fmt::format("\"clicked\" on \"{}\" sent", label));
    };
    click("Scan");
    check(QTest::qWaitFor([&] { return has_batch(data); }, 60000), "Scan started a batch in the data folder");
    // The feeder is empty once the sheet is read.
    const std::string empty = "\"Scanner: Ready\" off | - | \"Scan\" |";
    const bool emptied = QTest::qWaitFor([&] { return describe_menu(layout()).rfind(empty, 0) == 0; }, 60000);
    check(emptied, "then the menu says: " + describe_menu(layout()));
    // The menu has been refreshed since the first click, so the id for Quit is taken from the
    // current one.
    root = layout();
    click("Quit Vyr Scan");
    const bool ended = app.waitForFinished(20000);
    // All three must hold: it ended in time, did not crash, and returned 0.
    check(ended && app.exitStatus() == QProcess::NormalExit && app.exitCode() == 0, "Quit ended the program");
    if (!ended) {
        app.kill();
        app.waitForFinished();
    }
    return failures == 0 ? 0 : 1;
}

// ---- the screenshot

QWidget* tray_widget() {
    // The icon's widget belongs to a private class of Qt, so it is recognised by its class name.
    // Null while no such widget is visible.
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w->isVisible() && qstrcmp(w->metaObject()->className(), "QSystemTrayIconSys") == 0) {
            return w;
        }
    }
    return nullptr;
}

int run_shot(const QString& file) {
    auto tray = ready_tray("an XEmbed tray runs", "build gives a status item");
    if (!tray) {
        return 1;
    }
    // The tray may embed the icon more than once, and Qt makes a new widget each time: look it
    // up again after every wait instead of holding it.
    auto embedded = [] {
        // A widget may exist before the tray has taken it in; it counts as embedded once it has a
        // size and its window is exposed.
        QWidget* w = tray_widget();
        return w != nullptr && w->width() > 0 && w->windowHandle() != nullptr &&
               w->windowHandle()->isExposed();
    };
    check(QTest::qWaitFor(embedded, 10000), "the icon is embedded");
    // Let the tray paint the icon before the screen is read.
    QTest::qWait(300);
    QWidget* icon = tray_widget();
    // The pause above ran the event loop, so the widget may have been replaced or hidden; both are
    // tested again before it is used.
    if (!embedded() || icon == nullptr) {
        check(false, "the icon stays embedded");
        return 1;
    }
    QScreen* screen = QGuiApplication::primaryScreen();
    const QRect icon_area = QRect(icon->mapToGlobal(QPoint()), icon->size()).adjusted(-8, -8, 8, 8);
    const QPoint at = icon->mapToGlobal(icon->rect().center());
    // "shot.png" gives "shot-icon.png". FILE must contain ".png", or both pictures would have the
    // same name.
    const QString icon_file = QString(file).replace(QStringLiteral(".png"), QStringLiteral("-icon.png"));
    // Window 0 is the whole screen, from which the icon is cut with 8 pixels around it and
    // enlarged: a 24x24 icon gives a 40x40 cut and a 160x160 picture. It is taken before the
    // click, while the menu is closed.
    const QPixmap close_up = screen->grabWindow(0).copy(icon_area).scaled(icon_area.size() * 4);
    check(close_up.save(icon_file), "saved " + icon_file.toStdString());

    // Moves the real pointer, as a user would. The call blocks without running the event loop, so
    // the effect shows up in the wait that follows it.
    auto xdotool = [](QStringList args) { return QProcess::execute(QStringLiteral("xdotool"), args); };
    check(xdotool({QStringLiteral("mousemove"), QString::number(at.x()), QString::number(at.y()),
                   QStringLiteral("click"), QStringLiteral("1")}) == 0,
          fmt::format("xdotool clicked the icon at {},{}", at.x(), at.y()));
    const bool open = QTest::qWaitFor([&] { return tray->menu->isVisible(); }, 5000);
    check(open, "a left click opens the menu");
    // The steps below aim at places in the open menu, so there is nothing to go on with.
    if (!open) {
        return 1;
    }
    (void)QTest::qWaitForWindowExposed(tray->menu->windowHandle());
    // The entry's rectangle is relative to the menu and is mapped to the screen before the pointer
    // is sent there. Resting on the entry opens the submenu.
    const QRect profile_at = tray->menu->actionGeometry(tray->profile_menu->menuAction());
    const QPoint hover = tray->menu->mapToGlobal(profile_at.center());
    check(xdotool({QStringLiteral("mousemove"), QString::number(hover.x()), QString::number(hover.y())}) == 0,
          "xdotool moved onto \"Profile\"");
    check(QTest::qWaitFor([&] { return tray->profile_menu->isVisible(); }, 5000), "the submenu opens");
    (void)QTest::qWaitForWindowExposed(tray->profile_menu->windowHandle());
    QTest::qWait(300);
    // Covers menu, submenu and icon with a margin, and is cut to the screen, since nothing can be
    // copied from beyond its edges.
    const QRect shown = tray->menu->geometry()
                            .united(tray->profile_menu->geometry())
                            .united(icon_area)
                            .adjusted(-16, -8, 16, 16)
                            .intersected(screen->geometry());
    const QPixmap menu_shot = screen->grabWindow(0).copy(shown).scaled(shown.size() * 2);
    check(menu_shot.save(file), "saved " + file.toStdString());
    return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // Must come before any widget or tray call. Qt takes its own options out of the arguments, so
    // the counts tested below see just the probe's.
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Vyr Scan"));
    QApplication::setApplicationDisplayName(QStringLiteral("Vyr Scan"));
    const QStringList args = QApplication::arguments();
    // The counts include the program's name, so a missing or extra argument falls through to the
    // usage line.
    if (args.size() == 2 && args[1] == QStringLiteral("--dbus")) {
        return run_dbus();
    }
    if (args.size() == 4 && args[1] == QStringLiteral("--app")) {
        return run_app(args[2], args[3]);
    }
    if (args.size() == 3 && args[1] == QStringLiteral("--shot")) {
        return run_shot(args[2]);
    }
    std::fprintf(stderr, "usage: vyr_tray_probe --dbus | --app PROGRAM SIM | --shot FILE\n");
    // 2 sets a wrong call apart from a failed check, which gives 1.
    return 2;
}
