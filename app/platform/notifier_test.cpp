// Runs on a private session bus (testing/keyring-session): NotifierService.* with a bus and no
// notification service but the one the test puts there, NotifierNoBus.* with no bus at all.
#include "platform/notifier.hpp"

#include <thread>

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusPendingCallWatcher>
#include <QObject>
#include <QStringList>
#include <QTest>
#include <QVariantMap>

#include "platform/recording_notifier.hpp"

namespace vyr_scan::platform {
namespace {

struct Notification {
    std::string app_name;
    uint replaces_id = 0;
    std::string summary;
    std::string body;
    int timeout = 0;
    bool operator==(const Notification&) const = default;
};

void PrintTo(const Notification& n, std::ostream* os) {
    *os << '{' << n.app_name << ", " << n.replaces_id << ", " << n.summary << ", " << n.body << ", "
        << n.timeout << '}';
}

// A notification server that records what it is sent.
class FakeNotifications : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

  public:
    QStringList capabilities;
    std::vector<Notification> received;

  public slots:
    QStringList GetCapabilities() { return capabilities; }
    uint Notify(const QString& app_name, uint replaces_id, const QString& /*app_icon*/,
                const QString& summary, const QString& body, const QStringList& /*actions*/,
                const QVariantMap& /*hints*/, int timeout) {
        received.push_back(
            {app_name.toStdString(), replaces_id, summary.toStdString(), body.toStdString(), timeout});
        return static_cast<uint>(received.size());
    }
};

// The server on a bus connection of its own, as another program would be.
class NotifierService : public ::testing::Test {
  protected:
    FakeNotifications server;
    QDBusConnection bus =
        QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("fake-server"));

    void start() {
        ASSERT_TRUE(bus.isConnected());
        ASSERT_TRUE(bus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &server,
                                       QDBusConnection::ExportAllSlots));
        ASSERT_TRUE(bus.registerService(QStringLiteral("org.freedesktop.Notifications")));
    }
    bool wait_for(size_t n) {
        return QTest::qWaitFor([&] { return server.received.size() >= n; }, 10000);
    }
    void TearDown() override {
        bus.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
        bus.unregisterObject(QStringLiteral("/org/freedesktop/Notifications"));
        QDBusConnection::disconnectFromBus(QStringLiteral("fake-server"));
    }
};

TEST_F(NotifierService, PostsHeadlineAndDetailEscapedOnlyForAMarkupServer) {
    struct {
        const char* name;
        QStringList capabilities;
        std::string detail;
        std::string body;
    } rows[] = {
        {"plain server", {"body", "actions"}, "3 pages — Saved to R&D <x>", "3 pages — Saved to R&D <x>"},
        {"markup server",
         {"body", "body-markup"},
         "3 pages — Saved to R&D <x>",
         "3 pages — Saved to R&amp;D &lt;x&gt;"},
        {"empty detail", {"body-markup"}, "", ""},
    };
    start();
    Notifier notify = desktop_notifier();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        server.capabilities = row.capabilities;
        server.received.clear();
        notify("Scan saved", row.detail);
        // The server runs on this thread: a call that waited for it could not have been answered.
        EXPECT_TRUE(server.received.empty());
        ASSERT_TRUE(wait_for(1));
        EXPECT_EQ(server.received, (std::vector<Notification>{{"Vyr Scan", 0, "Scan saved", row.body, -1}}));
    }
}

TEST_F(NotifierService, ANotificationFromAnotherThreadGoesOutFromTheMainOne) {
    start();
    Notifier notify = desktop_notifier();
    std::thread([&] { notify("Scan saved", "2 pages — Sent to Vyr Intake"); }).join();
    ASSERT_TRUE(wait_for(1));
    EXPECT_EQ(server.received.front().body, "2 pages — Sent to Vyr Intake");
}

// Without a bus a notification is dropped at once: no call waits for an answer, and one from
// another thread returns while this thread runs no event loop. The queued call is awaited in
// rounds of the event loop, not on the clock.
TEST(NotifierNoBus, NothingHappensAndNothingWaits) {
    ASSERT_FALSE(QDBusConnection::sessionBus().isConnected()) << "run without a session bus";
    QCoreApplication* app = QCoreApplication::instance();
    Notifier notify = desktop_notifier();
    notify("Scan saved", "1 page — Opened");
    std::thread([&] { notify("Scan saved", "2 pages — Opened"); }).join();
    bool drained = false;
    QMetaObject::invokeMethod(
        app, [&] { drained = true; }, Qt::QueuedConnection);
    for (int round = 0; round < 10 && !drained; ++round) QCoreApplication::processEvents();
    ASSERT_TRUE(drained) << "the other thread's notification was handed to this one";
    EXPECT_TRUE(app->findChildren<QDBusPendingCallWatcher*>().isEmpty()) << "a call waits for an answer";
}

TEST(NotifierMarkup, EscapesTheThreeMarkupCharacters) {
    EXPECT_EQ(body_markup("a&b<c>d&amp;"), "a&amp;b&lt;c&gt;d&amp;amp;");
    EXPECT_EQ(body_markup("plain — ü"), "plain — ü");
}

TEST(NotifierFake, RecordsEveryNotificationInOrder) {
    RecordingNotifier fake;
    Notifier notify = fake.notifier();
    notify("a", "1");
    notify("b", "2");
    using P = RecordingNotifier::Posted;
    EXPECT_EQ(fake.posted(), (std::vector<P>{{"a", "1"}, {"b", "2"}}));
}

}  // namespace
}  // namespace vyr_scan::platform

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

#include "notifier_test.moc"
