// A save's notification on a private session bus (testing/keyring-session): SaveNotice.* with a
// notification server of the test's own, SaveNoBus.* with no bus at all.
#include <gtest/gtest.h>
#include <QApplication>
#include <QDBusConnection>
#include <QStringList>
#include <QTest>
#include <QVariantMap>

#include "platform/notifier.hpp"
#include "testing/save_fixture.hpp"

namespace vyr_scan {
namespace {

// A notification server that records what it is sent.
class FakeNotifications : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

  public:
    std::vector<QStringList> received;  // app name, summary, body, replaces id, timeout

  public slots:
    QStringList GetCapabilities() { return {QStringLiteral("body"), QStringLiteral("body-markup")}; }
    // Qt matches an incoming call to a slot by its argument types, so the unnamed parameters must
    // stay for the call to arrive here.
    uint Notify(const QString& app_name, uint replaces_id, const QString&, const QString& summary,
                const QString& body, const QStringList&, const QVariantMap&, int timeout) {
        // Recorded before the size is returned, so the first id handed out is 1; zero is not a
        // valid notification id.
        received.push_back({app_name, summary, body, QString::number(replaces_id), QString::number(timeout)});
        return uint(received.size());
    }
};

class SaveNotice : public fakes::SaveFixture {
  protected:
    AppEnv bus_env() {
        auto e = env();
        e.notify = platform::desktop_notifier();
        return e;
    }
};

TEST_F(SaveNotice, TheSavedScanIsAnnouncedAsVyrScan) {
    FakeNotifications server;
    auto bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("fake-server"));
    ASSERT_TRUE(bus.isConnected());
    ASSERT_TRUE(bus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &server,
                                   QDBusConnection::ExportAllSlots));
    // The object is registered before the name, so a caller that finds the service also finds its
    // object.
    ASSERT_TRUE(bus.registerService(QStringLiteral("org.freedesktop.Notifications")));

    app = std::make_unique<ScanApp>(bus_env());
    show(stored_batch(1));
    app->save_batch();
    executor->finish();
    const auto* saved = std::get_if<JobState::Saved>(&app->job.value);
    ASSERT_TRUE(saved);
    // Posting does not wait for the server, and the slot runs in this thread's event loop, so the
    // loop is turned until the call arrives or 10 s have passed.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !server.received.empty(); }, 10000));
    // A replaces id of 0 starts a new notification, and a timeout of -1 leaves the duration to the
    // server.
    EXPECT_EQ(server.received,
              (std::vector<QStringList>{{"Vyr Scan", "Scan saved",
                                         QString::fromStdString("1 page — " + saved->pdf.filename().string()),
                                         "0", "-1"}}));
    QDBusConnection::disconnectFromBus(QStringLiteral("fake-server"));
}

TEST_F(SaveNotice, WithoutANotificationServerTheSaveStillEndsSaved) {
    app = std::make_unique<ScanApp>(bus_env());
    show(stored_batch(1));
    app->save_batch();
    executor->finish();
    // Events queued by the notifier run first, so that a late effect on the job state would show
    // below.
    QCoreApplication::processEvents();
    EXPECT_TRUE(std::holds_alternative<JobState::Saved>(app->job.value));
}

}  // namespace
}  // namespace vyr_scan

// The final 0 keeps a platform the caller has already chosen.
int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    // On Unix the QApplication constructor adopts the user's locale, so the decimal point is set
    // back after it.
    std::setlocale(LC_NUMERIC, "C");
    return RUN_ALL_TESTS();
}

#include "saving_dbus_test.moc"
