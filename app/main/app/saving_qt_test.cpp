// Saving, page work, the batch commands and the tick, on manual time over real page files.
#include "main/app/saving.hpp"

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <QSignalSpy>

#include "main/app/app.hpp"
#include "main/delivery/intake_link.hpp"
#include "main/store/profile_choice.hpp"
#include "platform/ocr.hpp"
#include "platform/runner.hpp"
#include "testing/platform_fakes.hpp"
#include "testing/save_fixture.hpp"
#include "vyr_sane_sim/sim.hpp"
#include "vyr_scan_core/records/files.hpp"
#include "vyr_testing/fake_program.hpp"
#include "vyr_testing/https_server.hpp"
#include "vyr_testing/small_pages.hpp"

namespace vyr_scan {
namespace {

namespace fs = std::filesystem;
namespace st = vyr_scan_core::station;
using vyr_scan_core::batch::Batch;
using vyr_scan_core::batch::PageRec;
using vyr_scan_core::batch::Sent;
using vyr_scan_core::config::Config;
using vyr_scan_core::profile::Destination;
using E = st::StationEvent;
using Kind = vyr_scan_core::scanner::ScannerState::Kind;
using Posted = platform::RecordingNotifier::Posted;
using ms = std::chrono::milliseconds;

// A local intake service with its answers, and the link to it with a stored key.
struct LocalIntake {
    // Members are built from top to bottom, and env(), called for `link`, reads `server` and fills
    // `keys`. The link therefore has to stay the last of the three.
    vyr_testing::HttpsServer server;
    platform::RecordingKeyStore keys;
    IntakeLink link;
    // The comma expression creates the folder before the server is given its path.
    LocalIntake(const fs::path& dir, nlohmann::json answers)
        : server((fs::create_directories(dir), dir), std::move(answers)), link(env()) {}

  private:
    IntakeEnv env() {
        // This setting lives outside the object and outlasts it, which is why the tests that build
        // a LocalIntake end with an empty set_seam.
        vyr_scan_core::intake::set_seam({server.ca_file(), {}});
        keys.value = "key-7";
        IntakeEnv e;
        // The key pointer and the lambda below both refer to this object, so a LocalIntake must
        // stay where it was built and outlive the users of its link.
        e.keys = &keys;
        e.settings = [this] { return vyr_scan_core::config::Intake{server.url(), "office"}; };
        return e;
    }
};

// A folder that cannot be opened gives an empty list instead of an exception, so tests may ask
// before any save has created it. The result is sorted because directory order is unspecified and
// tests compare whole lists.
std::vector<fs::path> pdfs_in(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
        if (e.path().extension() == ".pdf") out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

// Null while the job is idle, busy or failed. The pointer leads into `job` itself, so it is good
// only until the next change of state; tests that go on working copy the path out.
const JobState::Saved* saved(const ScanApp& a) {
    return std::get_if<JobState::Saved>(&a.job.value);
}

class Saving : public fakes::SaveFixture {};

// Recognition that cannot start: the pages are saved all the same, and the outcome says they
// have no text.
TEST_F(Saving, APdfWithoutTextSaysWhy) {
    auto e = env();
    e.ocr = [](const vyr_paper::Image&,
               uint32_t) -> tl::expected<std::vector<vyr_scan_core::pdf::Word>, std::string> {
        return tl::unexpected(std::string("Text recognition could not start its engine for \"eng\""));
    };
    app = std::make_unique<ScanApp>(std::move(e));
    auto& a = *app;
    show(stored_batch(2));
    a.save_batch();
    executor->finish();
    ASSERT_TRUE(saved(a));
    const fs::path pdf = saved(a)->pdf;
    // The reason does not come from a delivery record: save_batch_job hands it over as no_text,
    // and on_batch_saved puts it in front of the record lines as a failed one. The records alone
    // are all fine and would give the headline "Scan saved", so the headline has to look at
    // no_text as well.
    EXPECT_EQ(saved(a)->outcomes,
              (std::vector<OutcomeLine>{{false, "Text recognition could not start its engine for \"eng\""},
                                        {true, "Saved to " + pdf.string()}}));
    EXPECT_EQ(notes.posted(),
              (std::vector<Posted>{{"Scan saved, with a problem", "2 pages — " + pdf.filename().string()}}));
}

TEST_F(Saving, ThreePagesGoToTheFolderWithProgressInOrderAndOneNotification) {
    auto& a = make();
    const fs::path dir = show(stored_batch(3)).dir;
    std::vector<std::string> seen;
    // Each redraw that finds the job busy adds the text of that moment. A redraw without a new
    // text would show up as a repeated entry in the list compared below.
    QObject::connect(&a, &ScanApp::changed, [&] {
        if (auto* busy = std::get_if<JobState::Busy>(&a.job.value)) seen.push_back(busy->text);
    });
    a.save_batch();
    // The executor is driven by hand: save_batch has only queued the job, so the state before it
    // runs can be checked here.
    ASSERT_EQ(executor->jobs.size(), 1u);
    // The reference is stored before the job runs.
    ASSERT_TRUE(a.batch->intake_ref);
    EXPECT_EQ(a.batch->intake_ref->size(), 36u);
    // The job reads the batch from its folder, not from the application, so a reference kept only
    // in memory would not reach the delivery.
    EXPECT_EQ(Batch::load(dir)->intake_ref, a.batch->intake_ref);

    executor->finish();
    // The first text is set by save_batch itself. For three pages save_progress_text then gets the
    // indexes 0 to 2, which read as pages 1 to 3, and index 3, which equals the count and gives
    // the PDF text. "Sending…" follows once the PDF is made. The completion drains the channel
    // before it handles the result, so the last texts are not lost.
    EXPECT_EQ(seen,
              (std::vector<std::string>{"Making the PDF…", "Reading page 1 of 3…", "Reading page 2 of 3…",
                                        "Reading page 3 of 3…", "Writing the PDF…", "Sending…"}));
    ASSERT_TRUE(saved(a));
    const fs::path pdf = saved(a)->pdf;
    EXPECT_EQ(pdf.parent_path(), scans());
    EXPECT_EQ(qpdf_check(pdf), "");
    EXPECT_EQ(qpdf_check(dir / "scan.pdf"), "");
    EXPECT_EQ(saved(a)->outcomes, (std::vector<OutcomeLine>{{true, "Saved to " + pdf.string()}}));
    const auto stored = Batch::load(dir);
    ASSERT_EQ(stored->sent.size(), 1u);
    EXPECT_TRUE(stored->sent[0].ok);
    EXPECT_EQ(stored->pdf, pdf);
    // The job writes only to the file; the shown batch names the PDF because on_batch_saved loads
    // it again.
    EXPECT_EQ(a.batch->pdf, pdf);
    EXPECT_EQ(notes.posted(), (std::vector<Posted>{{"Scan saved", "3 pages — " + pdf.filename().string()}}));
    ASSERT_EQ(a.history.size(), 1u);
    EXPECT_EQ(a.history[0].pdf, pdf);
    // Texts arriving after the result change nothing.
    a.on_save_progress("Sending…");
    EXPECT_TRUE(saved(a));
}

TEST_F(Saving, RequestsDuringAJobGiveOneMoreSaveWithTheSameReference) {
    auto& a = make();
    const fs::path dir = show(stored_batch(1)).dir;
    a.save_batch();
    // Kept to compare with the stored batch after the second save: save_batch makes a reference
    // only if the batch has none, so both deliveries carry the same one.
    const auto ref = a.batch->intake_ref;
    QSignalSpy redraws(&a, &ScanApp::changed);
    a.save_batch();
    a.save_batch();
    // A request during a save only notes the folder and returns before it emits. There is room for
    // one folder, so two requests end as one further save.
    EXPECT_EQ(redraws.count(), 0);
    EXPECT_TRUE(a.job.busy());
    EXPECT_EQ(a.queued_save, dir);
    ASSERT_EQ(executor->jobs.size(), 1u);
    executor->finish();
    // The queued save started as the first one ended.
    ASSERT_EQ(executor->jobs.size(), 1u);
    EXPECT_FALSE(a.queued_save);
    executor->finish();
    EXPECT_TRUE(executor->jobs.empty());

    const auto files = pdfs_in(scans());
    ASSERT_EQ(files.size(), 1u);
    const auto stored = Batch::load(dir);
    EXPECT_EQ(stored->intake_ref, ref);
    ASSERT_EQ(stored->sent.size(), 2u);
    // The first save left the path of its copy in the batch, so the second rewrites that file and
    // records it as updated. outcome_lines passes such a detail through unchanged instead of
    // putting "Saved to" in front.
    EXPECT_EQ(stored->sent[1].detail, "Updated " + files[0].string());
    EXPECT_EQ(saved(a)->outcomes, (std::vector<OutcomeLine>{{true, "Updated " + files[0].string()}}));
    ASSERT_EQ(notes.posted().size(), 2u);
    EXPECT_EQ(notes.posted()[1].detail, "1 page — " + files[0].filename().string());
}

// A page edit or opening a batch resets what the status area shows, but a save asked for then
// still waits for the one that runs.
TEST_F(Saving, OnlyOneSaveRunsWhateverTheStatusAreaShows) {
    struct Row {
        const char* name;
        bool other_batch;  // a second batch whose file name comes out the same
    };
    for (const Row& r : {Row{"page edit on the same batch", false}, Row{"two batches of one name", true}}) {
        SCOPED_TRACE(r.name);
        // Each row starts without copies, because the names and counts expected below depend on
        // what already lies in the folder.
        fs::remove_all(scans());
        auto& a = make();
        const fs::path first = show(stored_batch(2)).dir;
        a.save_batch();
        fs::path second = first;
        if (r.other_batch) {
            second = show(stored_batch(1)).dir;
        } else {
            a.toggle_removed();
        }
        // From here `job` no longer tells that a save runs; save_running_ does. If save_batch went
        // by `job`, a second job would appear beside the first and both could write the same file.
        EXPECT_FALSE(a.job.busy());
        a.save_batch();
        EXPECT_EQ(executor->jobs.size(), 1u);
        run_jobs();
        const auto files = pdfs_in(scans());
        // Two batches of one name end as two files, the second with " 2" before its extension. One
        // batch saved twice keeps a single file and gets a second record instead.
        ASSERT_EQ(files.size(), r.other_batch ? 2u : 1u);
        const auto first_pdf = Batch::load(first)->pdf, second_pdf = Batch::load(second)->pdf;
        ASSERT_TRUE(first_pdf && second_pdf);
        if (r.other_batch)
            EXPECT_EQ(second_pdf->filename().string(), first_pdf->stem().string() + " 2.pdf");
        else
            EXPECT_EQ(Batch::load(first)->sent.size(), 2u);
        for (const auto& f : files) EXPECT_EQ(qpdf_check(f), "");
    }
}

TEST_F(Saving, AQueuedSaveIsDroppedWhenAnotherBatchIsShownOrAScanRuns) {
    for (bool other : {true, false}) {
        SCOPED_TRACE(other ? "other batch" : "scanning");
        // Clears the notifications of the row before, so that the count below is about this save
        // alone.
        notes = {};
        auto& a = make();
        const fs::path first = show(stored_batch(1)).dir;
        a.save_batch();
        // The second request is the one that must be dropped: it waits in queued_save while the
        // first job runs.
        a.save_batch();
        if (other)
            show(stored_batch(1, {}, 1'700'000'100));
        else
            a.scanner.state.kind = Kind::Scanning;
        // on_batch_saved empties queued_save in either case, but saves again only if the queued
        // batch is still shown and the scanner does not scan. A dropped request is therefore not
        // taken up later.
        executor->finish();
        EXPECT_TRUE(executor->jobs.empty());
        EXPECT_FALSE(a.queued_save);
        // The records still reach the saved batch, and the notification is posted.
        EXPECT_EQ(Batch::load(first)->sent.size(), 1u);
        EXPECT_EQ(notes.posted().size(), 1u);
        // With another batch shown the result is not about what is on screen, so the job goes back
        // to idle. In the scanning row the same batch is still shown and the job holds its
        // outcome.
        EXPECT_EQ(a.job == JobState{}, other);
    }
}

TEST_F(Saving, ABatchWithEveryPageLeftOutFailsQuietlyAndTheQueuedSaveStillRuns) {
    auto& a = make();
    // Both page ids are left out, so the batch has pages but none that would go into a PDF.
    show(stored_batch(2, {1, 2}));
    // Emptied by hand so that a reload would be noticed: on_batch_saved refreshes the history only
    // after a save that succeeded.
    a.history.clear();
    a.save_batch();
    a.save_batch();
    executor->finish();
    // The queued save started at once.
    ASSERT_EQ(executor->jobs.size(), 1u);
    executor->finish();
    ASSERT_TRUE(std::holds_alternative<JobState::Failed>(a.job.value));
    EXPECT_EQ(std::get<JobState::Failed>(a.job.value).text, "There are no pages to save.");
    EXPECT_TRUE(notes.posted().empty());
    EXPECT_TRUE(a.history.empty());
    // The failure comes before any delivery, so no record is left that a later save or a resend
    // would go by.
    EXPECT_TRUE(Batch::load(a.batch->dir)->sent.empty());
}

TEST_F(Saving, AWaitingIntakeDeliveryIsAProblem) {
    auto c = Config::load();
    c.profiles.front().destinations.push_back(Destination{Destination::Intake{}});
    ASSERT_TRUE(c.save());
    // This stub answers "waiting" to whatever it is asked, yet the folder shows up as saved below:
    // the copy into the folder does not go through this hook.
    deliver = [](const Destination&, const fs::path&, const Batch&) {
        return std::optional(Sent::waiting("intake", "Waiting to send to Vyr Intake"));
    };
    auto& a = make();
    show(stored_batch(2));
    a.save_batch();
    executor->finish();
    ASSERT_TRUE(saved(a));
    const auto pdf = saved(a)->pdf;
    // A waiting record is not ok, so its line counts as failed and shows the record's own detail.
    // It is enough to change the headline although the folder copy went well.
    EXPECT_EQ(saved(a)->outcomes, (std::vector<OutcomeLine>{{true, "Saved to " + pdf.string()},
                                                            {false, "Waiting to send to Vyr Intake"}}));
    EXPECT_EQ(notes.posted(),
              (std::vector<Posted>{{"Scan saved, with a problem", "2 pages — " + pdf.filename().string()}}));
}

TEST_F(Saving, OutcomeLinesAndHeadlines) {
    struct Row {
        const char* name;
        Sent sent;
        OutcomeLine line;
        bool ok;
    };
    // This record is fine by itself. It is paired with each row's record in the headline check, so
    // the row's record alone decides which headline comes out.
    Sent opened = Sent::delivered("open", "Opened in Viewer");
    Sent waiting = Sent::waiting("intake", "Waiting");
    const Row rows[] = {
        {"opened", opened, {true, "Opened"}, true},
        {"new folder file", Sent::delivered("folder", "/s/a.pdf"), {true, "Saved to /s/a.pdf"}, true},
        {"updated folder file",
         Sent::delivered("folder", "Updated /s/a.pdf"),
         {true, "Updated /s/a.pdf"},
         true},
        {"intake", Sent::delivered("intake", "Stored"), {true, "Sent to Vyr Intake"}, true},
        {"devonthink", Sent::delivered("devonthink", "Added to Inbox"), {true, "Added to Inbox"}, true},
        {"failed folder", Sent::failed("folder", "/s: denied"), {false, "/s: denied"}, false},
        {"waiting intake", waiting, {false, "Waiting"}, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(outcome_lines({r.sent}), std::vector<OutcomeLine>{r.line});
        EXPECT_EQ(saved_headline({opened, r.sent}), r.ok ? "Scan saved" : "Scan saved, with a problem");
    }
    // With no records there is none that failed, so the plain headline is right.
    EXPECT_EQ(saved_headline({}), "Scan saved");
    EXPECT_EQ(saved_detail(1, "/s/2024-05-01 10.00.pdf"), "1 page — 2024-05-01 10.00.pdf");
    EXPECT_EQ(saved_detail(2, "/s/b.pdf"), "2 pages — b.pdf");
    // The root path has no file name, which leaves the end of the text empty, and zero pages take
    // the plural.
    EXPECT_EQ(saved_detail(0, "/"), "0 pages — ");
}

TEST_F(Saving, NothingHappensWithoutABatchOrWhileTheScannerScans) {
    auto& a = make();
    a.save_batch();
    EXPECT_TRUE(executor->jobs.empty());
    show(stored_batch(1));
    // Set directly on the state the guard reads, so no scanner or event is needed.
    a.scanner.state.kind = Kind::Scanning;
    a.save_batch();
    EXPECT_TRUE(executor->jobs.empty());
    EXPECT_TRUE(a.job == JobState{});
    // The guard comes before the reference is made and stored, so a refused save leaves the batch
    // as it was.
    EXPECT_FALSE(a.batch->intake_ref);
}

// A page left out and a resend's record stored after the save was asked for both stay: the job
// reads the batch once it holds the lock and stores each record into the file as it stands.
TEST_F(Saving, TheJobGoesByTheFileAsItStandsOnceItHoldsTheSaveLock) {
    auto& a = make();
    const fs::path dir = show(stored_batch(2)).dir;
    a.save_batch();
    // The job is queued but has not read anything yet. This change goes through the application
    // and the next one straight into the file, and neither was there when the save was asked for.
    a.toggle_removed();
    ASSERT_TRUE(vyr_scan_core::batch::update(
        dir, [](Batch& b) { b.sent.push_back(Sent::delivered("intake", "Stored")); }));
    executor->finish();
    const auto stored = Batch::load(dir);
    ASSERT_EQ(stored->sent.size(), 2u);
    // The resend's record was stored first, so the folder's record is appended after it. Writing
    // back a copy of the batch from the time of the request would have dropped it.
    EXPECT_EQ(stored->sent[0].to, "intake");
    EXPECT_EQ(stored->sent[1].to, "folder");
    EXPECT_TRUE(stored->pages[0].removed);
    // The application learns of the intake record only by loading the file again when the job
    // ends.
    EXPECT_EQ(a.batch->sent, stored->sent);
    EXPECT_EQ(pdfs_in(scans()).size(), 1u);
}

// A save from the shell of the same batch that runs between the request and the job: the job
// finds its copy and updates it in place.
TEST_F(Saving, ASaveFromTheShellBesideTheWindowLeavesOneCopy) {
    auto& a = make();
    const fs::path dir = show(stored_batch(1)).dir;
    a.save_batch();
    // The program runs to its end while the job is still queued, so there is no wait for the lock
    // here: the job simply finds the PDF path and the record that the program stored.
    auto shell = platform::run(vyr_testing::binary_dir() / "app" / "vyr-scan", {"--save-latest"});
    ASSERT_TRUE(shell);
    ASSERT_TRUE(shell->status.success()) << shell->err;
    executor->finish();
    const auto files = pdfs_in(scans());
    ASSERT_EQ(files.size(), 1u);
    const auto stored = Batch::load(dir);
    // One record for each save. Only the second, written by the job, says that it updated the
    // copy.
    ASSERT_EQ(stored->sent.size(), 2u);
    EXPECT_EQ(stored->sent[1].detail, "Updated " + files[0].string());
    EXPECT_EQ(stored->pdf, files[0]);
}

// Whether a thread of this process waits for the flock on `file`, as the kernel lists it.
bool waits_for_lock(const fs::path& file) {
    struct stat st {};
    // Before the lock file exists nobody can wait for it. The caller asks repeatedly, so a false
    // answer here only means "not yet".
    if (::stat(file.c_str(), &st) != 0) return false;
    std::ifstream locks("/proc/locks");
    // Linux lists the locked file as major:minor:inode and marks a waiting request with "->". The
    // colon and the spaces around the numbers keep inode 12 from matching 312 or 120, and do the
    // same for the process id.
    const std::string inode = ":" + std::to_string(st.st_ino) + " ";
    const std::string pid = " " + std::to_string(::getpid()) + " ";
    for (std::string line; std::getline(locks, line);)
        if (line.find("-> FLOCK") != std::string::npos && line.find(inode) != std::string::npos &&
            line.find(pid) != std::string::npos)
            return true;
    return false;
}

// A resend of a batch whose intake delivery waits, started while a save of it holds its save
// lock: it waits for the save's records and goes by them, so the scan goes up once and the last
// intake record tells how it went.
TEST_F(Saving, AResendWaitsForTheSaveOfItsBatchAndGoesByItsRecords) {
    struct Row {
        const char* name;
        bool save_reaches_intake;
        size_t uploads;  // by the resend
    };
    LocalIntake intake(
        home.path() / "server",
        nlohmann::json::array(
            {{{"match", "POST /v1/documents"}, {"status", 201}, {"body", R"({"uid":"doc-9"})"}},
             {{"status", 204}}}));
    auto& server = intake.server;
    const IntakeLink& link = intake.link;
    auto c = Config::load();
    c.profiles.front().destinations.push_back(Destination{Destination::Intake{}});
    ASSERT_TRUE(c.save());
    // This record makes the batch one that a resend takes up. It is stored before the save starts,
    // so in both rows the resend has a reason to look at the batch.
    const Sent earlier =
        Sent::waiting("intake", "Waiting to send to Vyr Intake: Vyr Intake had a problem (503)");
    for (const Row& r : {Row{"the save sent it", true, 0}, Row{"the save's delivery waits too", false, 1}}) {
        SCOPED_TRACE(r.name);
        // Each row works with a single batch in the data folder, so the number of uploads is about
        // that batch alone.
        fs::remove_all(data.path() / "batches");
        auto uploads = [&] {
            size_t n = 0;
            // The comparison adds 1 for each upload request. The server keeps its requests across
            // rows, so the checks use the difference to `before`.
            for (const auto& q : server.requests()) n += q.line == "POST /v1/documents HTTP/1.1";
            return n;
        };
        const size_t before = uploads();
        // Captured by reference in the hook below and filled in after the hook is made, but before
        // the job calls it.
        fs::path dir;
        // 99 is a value no row expects, so a resend that never reported its count fails the check
        // below.
        std::atomic<size_t> sent_by_resend{99};
        std::thread resend;
        // The resend starts while the job delivers, holding the batch's save lock.
        deliver = [&](const Destination&, const fs::path&, const Batch&) {
            // The hook has to run just once in a row: assigning to a thread that has not been
            // joined ends the process.
            resend = std::thread([&] { sent_by_resend = link.resend_intake(data.path()); });
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            // Waiting until the kernel lists the blocked request proves that the resend really
            // stands at the lock, which a fixed pause could not. After 20 s the loop gives up and
            // the check below fails instead of hanging.
            while (!waits_for_lock(dir / "save.lock") && std::chrono::steady_clock::now() < give_up)
                std::this_thread::yield();
            EXPECT_TRUE(waits_for_lock(dir / "save.lock"));
            // The resend must not upload before it holds the lock, because the record this hook is
            // about to return may make the upload needless.
            EXPECT_EQ(uploads(), before);
            return std::optional(r.save_reaches_intake
                                     ? Sent::delivered("intake", "Sent to Vyr Intake (doc-1)")
                                     : Sent::waiting("intake", "Waiting to send to Vyr Intake"));
        };
        auto& a = make();
        Batch b = stored_batch(2);
        b.sent = {earlier};
        // The resend reads the stored file, so the waiting record has to be on disk and not only
        // in the batch that is shown.
        ASSERT_TRUE(b.save());
        dir = show(b).dir;
        a.save_batch();
        executor->finish();
        // The finished save has let go of its lock, so the resend can go on. It is joined before
        // its count and its records are read.
        resend.join();

        EXPECT_EQ(sent_by_resend.load(), r.uploads);
        // The hook answers without touching the server, so each upload counted here was made by
        // the resend.
        EXPECT_EQ(uploads() - before, r.uploads);
        const auto stored = Batch::load(dir);
        std::vector<std::pair<std::string, bool>> records;
        for (const auto& s : stored->sent) records.emplace_back(s.to, s.ok);
        // The old waiting record stays first, followed by the two of the save. If the save reached
        // the intake the resend adds none, which gives three records; otherwise its upload adds a
        // fourth, and the last intake record is then a good one.
        auto want = std::vector<std::pair<std::string, bool>>{
            {"intake", false}, {"folder", true}, {"intake", r.save_reaches_intake}};
        if (r.uploads) want.emplace_back("intake", true);
        EXPECT_EQ(records, want);
        EXPECT_EQ(stored->pdf, saved(a)->pdf);
    }
    vyr_scan_core::intake::set_seam({});
}

// A save whose record could not name its copy delivers nothing: a later save would deliver again.
TEST_F(Saving, AFolderWhosePathCannotBeRecordedGetsNothing) {
    make();
    const fs::path dir = show(stored_batch(1)).dir;
    auto c = Config::load();
    // The byte 0xff does not occur in valid UTF-8. A Linux file name may hold it, but the stored
    // record cannot.
    const fs::path folder = home.path() / "Scans\xff";
    c.profiles.front().destinations = {Destination{Destination::Folder{folder}}};
    auto [tx, rx] = st::channel<std::string>();
    // The job is called directly with a profile that is not stored anywhere. The text recognition
    // and delivery functions are empty, since the refusal comes before either is used.
    auto done = save_batch_job(dir, current_profile(c), {}, {}, tx);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "The scan cannot be saved: path contains invalid UTF-8 characters.");
    EXPECT_FALSE(fs::exists(folder));
    // The check runs before the PDF is made, so even the batch's own scan.pdf is absent, not just
    // the copy in the folder.
    EXPECT_FALSE(fs::exists(dir / "scan.pdf"));
    EXPECT_TRUE(Batch::load(dir)->sent.empty());
}

// A save ended by a signal while it delivers, as Ctrl+Q, a logout's SIGTERM or a crash ends
// it, then the program starts again: the record already names the copy and the waiting upload,
// so the resend sends the upload and the next save updates that copy in place.
TEST_F(Saving, ASaveEndedWhileItDeliversIsFinishedByTheResendAndTheNextSave) {
    struct Row {
        const char* name;
        int signal;
        // The kind of destination in which the child stops and waits for its signal.
        const char* stops_in;
    };
    LocalIntake intake(
        home.path() / "server",
        nlohmann::json::array(
            {{{"match", "POST /v1/documents"}, {"status", 201}, {"body", R"({"uid":"doc-9"})"}}}));
    auto& server = intake.server;
    const IntakeLink& link = intake.link;
    auto uploads = [&] {
        size_t n = 0;
        for (const auto& q : server.requests()) n += q.line == "POST /v1/documents HTTP/1.1";
        return n;
    };
    auto c = Config::load();
    // These are appended after the folder, opening before the upload. A child that stops in the
    // upload has therefore finished opening, while one that stops in opening has not reached the
    // upload.
    c.profiles.front().destinations.push_back(Destination{Destination::Open{}});
    c.profiles.front().destinations.push_back(Destination{Destination::Intake{}});
    ASSERT_TRUE(c.save());
    for (const Row& r :
         {Row{"killed in the upload", SIGKILL, "intake"}, Row{"terminated in the upload", SIGTERM, "intake"},
          Row{"killed while opening", SIGKILL, "open"}}) {
        SCOPED_TRACE(r.name);
        fs::remove_all(data.path() / "batches");
        fs::remove_all(scans());
        Batch b = stored_batch(1);
        // The child calls save_batch_job directly, without save_batch, which would otherwise have
        // made the reference.
        b.intake_ref = vyr_scan_core::batch::new_intake_ref();
        ASSERT_TRUE(b.save());
        const fs::path dir = b.dir;
        // The child writes one byte once it is inside the chosen delivery, so the signal is sure
        // to hit there. The parent closes its own write end, so if the child ends early the read
        // returns 0 and the check fails instead of blocking.
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child must not return into the test runner, so it leaves through _exit, which also
        // skips the exit handlers it inherited. It gets that far only if no delivery stopped it,
        // and the parent's check for a signal then fails.
        if (child == 0) {
            ::close(ready[0]);
            auto [tx, rx] = st::channel<std::string>();
            vyr_scan_core::export_::DeliverFn hook = [&](const Destination& d, const fs::path&,
                                                         const Batch&) -> std::optional<Sent> {
                if (d.kind_name() == r.stops_in) {
                    (void)!::write(ready[1], "x", 1);
                    // pause returns after a signal that was handled, so the loop keeps the child
                    // inside the delivery until it is ended.
                    for (;;) ::pause();
                }
                return Sent::delivered(d.kind_name(), "done");
            };
            (void)save_batch_job(dir, current_profile(Config::load()), {}, hook, tx);
            ::_exit(3);
        }
        ::close(ready[1]);
        char got = 0;
        EXPECT_EQ(::read(ready[0], &got, 1), 1);
        ::close(ready[0]);
        ::kill(child, r.signal);
        int status = 0;
        // Waiting for the child makes sure that its descriptors are closed. The save lock goes
        // with them, so the resend below does not block on it.
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status));

        const auto copies = pdfs_in(scans());
        ASSERT_EQ(copies.size(), 1u);
        auto stored = Batch::load(dir);
        // The child never reached the end of its save, so the path must have been stored before
        // the delivery that was cut short. Without it the next save would make a second copy.
        EXPECT_EQ(stored->pdf, copies[0]);
        // Searched from the end, because the latest intake record is the one that tells how the
        // upload stands.
        const auto last_upload = std::find_if(stored->sent.rbegin(), stored->sent.rend(),
                                              [](const Sent& s) { return s.to == "intake"; });
        ASSERT_NE(last_upload, stored->sent.rend());
        // In the row that stops while opening, the upload had not even been tried. Its waiting
        // record is there all the same, so it is stored ahead of the attempt.
        EXPECT_TRUE(last_upload->pending);

        const size_t before = uploads();
        EXPECT_EQ(link.resend_intake(data.path()), 1u);
        EXPECT_EQ(uploads() - before, 1u);

        std::vector<std::string> called;
        // Notes each destination the next save asks for. It does not reach the server, so a
        // repeated upload would show in `called` and not in the number of requests.
        deliver = [&](const Destination& d, const fs::path&, const Batch&) {
            called.emplace_back(d.kind_name());
            return std::optional(Sent::delivered(d.kind_name(), "done"));
        };
        auto& a = make();
        // Loaded again, so that the application starts from the records which the child and the
        // resend left.
        show(*Batch::load(dir));
        a.save_batch();
        executor->finish();
        ASSERT_TRUE(saved(a));
        // The same list of files as before: the copy was rewritten under its own name.
        EXPECT_EQ(pdfs_in(scans()), copies);
        EXPECT_EQ(saved(a)->outcomes.front().text, "Updated " + copies[0].string());
        // What was done before the signal is not done again.
        EXPECT_EQ(called, std::string_view(r.stops_in) == "open" ? std::vector<std::string>{"open"}
                                                                 : std::vector<std::string>{});
        EXPECT_EQ(uploads() - before, 1u);
    }
    vyr_scan_core::intake::set_seam({});
}

// A page the scan could not store: the scan is not saved by itself, and the notice counts the
// pages it lost.
TEST_F(Saving, AScanThatLostPagesIsNotSavedByItselfAndSaysHowMany) {
    struct Row {
        const char* name;
        std::vector<uint32_t> lost;
        std::optional<std::string> notice;
        bool saves;
    };
    const std::string full = "could not be saved: No space left on device";
    // With a single lost page its own message is shown. With pages 2, 3 and 4 lost, the notice
    // gives the count of three and then the message of the latest one, page 4.
    const Row rows[] = {
        {"none lost", {}, std::nullopt, true},
        {"one lost", {2}, "Page 2 " + full, false},
        {"three lost", {2, 3, 4}, "3 pages could not be saved. Page 4 " + full, false},
    };
    auto c = Config::load();
    c.profiles.front().auto_send = true;
    ASSERT_TRUE(c.save());
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // New for each row, so that a job or a timer left by the row before cannot count for this
        // one.
        executor = std::make_shared<fakes::ManualExecutor>();
        scheduler = std::make_shared<fakes::ManualScheduler>();
        auto& a = make();
        const auto b = stored_batch(1);
        raw.send({E::BatchStarted{b.id, b.dir}});
        raw.send({E::PageSaved{b.dir, b.pages[0]}});
        // The page id sent beside the text is what marks the notice as a lost page.
        for (uint32_t id : r.lost) raw.send({E::Notice{fmt::format("Page {} {}", id, full), id}});
        raw.send({E::ScanEnded{b.dir, st::ScanEnd::done()}});
        // The full wait of an automatic save. The scan ended as done and the profile saves by
        // itself, so in the rows that do not save, the lost pages alone hold it back.
        scheduler->advance(ms(2500));
        EXPECT_EQ(a.job.busy(), r.saves);
        EXPECT_EQ(a.notice_detail, r.notice);
        // The next scan counts afresh.
        raw.send({E::BatchContinued{b.dir}});
        raw.send({E::Notice{"Page 9 " + full, 9}});
        // After the row with three lost pages, a count carried over would read "4 pages could not
        // be saved" here.
        EXPECT_EQ(a.notice_detail, "Page 9 " + full);
    }
}

TEST_F(Saving, AutomaticSaveTwoAndAHalfSecondsAfterAScanThatEndedWell) {
    struct Row {
        const char* name;
        st::ScanEnd end;
        bool auto_send;
        int then;  // 0 nothing, 1 a new batch starts, 2 the batch is continued, 3 a scan runs
        bool saves;
    };
    // Only a scan that ended as done, with a profile that saves by itself, leads to a save. The
    // last three rows start out that way too and are then overtaken during the wait.
    const Row rows[] = {
        {"done", st::ScanEnd::done(), true, 0, true},
        {"empty", st::ScanEnd::empty(), true, 0, false},
        {"cancelled", st::ScanEnd::cancelled(), true, 0, false},
        {"stopped", st::ScanEnd::stopped("Paper jam."), true, 0, false},
        {"no auto_send", st::ScanEnd::done(), false, 0, false},
        {"new batch", st::ScanEnd::done(), true, 1, false},
        {"continued", st::ScanEnd::done(), true, 2, false},
        {"scanning", st::ScanEnd::done(), true, 3, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        auto c = Config::load();
        c.profiles.front().auto_send = r.auto_send;
        ASSERT_TRUE(c.save());
        // A new scheduler starts without the timers of the row before, so that an old one cannot
        // go off inside this row's wait.
        scheduler = std::make_shared<fakes::ManualScheduler>();
        executor = std::make_shared<fakes::ManualExecutor>();
        auto& a = make();
        const auto b = stored_batch(1);
        raw.send({E::BatchStarted{b.id, b.dir}});
        raw.send({E::PageSaved{b.dir, b.pages[0]}});
        raw.send({E::ScanEnded{b.dir, r.end}});
        scheduler->advance(ms(1000));
        // These happen at 1000 ms, when the save is already armed but not yet due, so they test
        // that an armed save is given up.
        if (r.then == 1) raw.send({E::BatchStarted{"next", stored_batch(0, {}, 1'700'000'100).dir}});
        if (r.then == 2) raw.send({E::BatchContinued{b.dir}});
        if (r.then == 3) a.scanner.state.kind = Kind::Scanning;
        // 1000 and 1499 make 2499 ms, one short of the wait. The single millisecond after that
        // reaches 2500, which pins the delay from both sides.
        scheduler->advance(ms(1499));
        EXPECT_FALSE(a.job.busy());
        scheduler->advance(ms(1));
        EXPECT_EQ(a.job.busy(), r.saves);
    }
}

class Pages : public fakes::SaveFixture {
  protected:
    // Reads the page from disk, so that a test can tell what was stored from what the application
    // holds in memory. The folder must contain a readable batch.
    PageRec stored_page(const fs::path& dir, uint32_t id) {
        auto b = Batch::load(dir);
        for (const auto& p : b->pages)
            if (p.id == id) return p;
        // Marks the test as failed without ending it. The empty record only lets the caller's
        // comparison go on.
        ADD_FAILURE() << "no page " << id;
        return {};
    }
};

TEST_F(Pages, QuickTurnsRunOneAtATimeAddUpAndKeepALeaveOutMeanwhile) {
    auto& a = make();
    const fs::path dir = show(stored_batch(2)).dir;
    const PageRec before = a.batch->pages[0];
    ASSERT_EQ(a.selected, 1u);
    a.turn_page(1);
    a.turn_page(1);
    // The second turn waits in the queue. Started at once, it would work from the same record as
    // the first, and the two would come out as one quarter turn.
    EXPECT_EQ(executor->jobs.size(), 1u);
    EXPECT_EQ(a.page_busy, 1u);
    // The first job began with the page kept. When it ends, the stored flag differs from the one
    // it started with, so the stored one wins over the flag in the result. The second job starts
    // with the page already left out and simply keeps that.
    a.toggle_removed();
    executor->finish();
    // The second turn starts from the first one's record; the page is still being worked on.
    ASSERT_EQ(executor->jobs.size(), 1u);
    EXPECT_EQ(a.page_busy, 1u);
    EXPECT_TRUE(a.batch->pages[0].removed);
    executor->finish();
    EXPECT_FALSE(a.page_busy);
    const PageRec after = a.batch->pages[0];
    // Two single quarter turns make 2, and each raises the version by one.
    EXPECT_EQ(after.turns & 3, 2);
    EXPECT_TRUE(after.removed);
    EXPECT_EQ(after.version, before.version + 2);
    EXPECT_EQ(stored_page(dir, 1), after);
    EXPECT_TRUE(fs::exists(after.view(dir)));
    EXPECT_FALSE(fs::exists(before.view(dir)));
    // The name of the preview depends on the version. A copy of the old record with the version
    // raised by one names the preview between the two turns, which the second turn must have
    // removed.
    PageRec middle = before;
    middle.version = before.version + 1;
    EXPECT_FALSE(fs::exists(middle.view(dir)));
}

TEST_F(Pages, TurningLeftThenRightRestoresTheTurnsAndStoresEachStep) {
    auto& a = make();
    const fs::path dir = show(stored_batch(1)).dir;
    const int32_t start = a.batch->pages[0].turns & 3;
    // Three quarter turns to the right are one to the left. Only the lowest two bits count: a
    // start of 0 gives 3, and one more turn gives 4, which is 0 again.
    a.turn_page(3);
    executor->finish();
    EXPECT_EQ(stored_page(dir, 1).turns & 3, (start + 3) & 3);
    // Stands for an old outcome. A changed page makes it out of date, so storing the turned page
    // has to reset it.
    a.job = {JobState::Failed{"old"}};
    a.turn_page(1);
    executor->finish();
    EXPECT_EQ(stored_page(dir, 1).turns & 3, start);
    EXPECT_EQ(a.batch->pages[0], stored_page(dir, 1));
    EXPECT_TRUE(a.job == JobState{});
}

TEST_F(Pages, CleaningUpAgainKeepsThePageUnlessItWasLeftOutMeanwhile) {
    struct Row {
        const char* name;
        bool removed_before;
        bool toggled_meanwhile;
        bool removed_after;
    };
    for (const Row& r :
         {Row{"left out page comes back", true, false, false}, Row{"kept page stays", false, false, false},
          Row{"left out while cleaned", false, true, true}}) {
        SCOPED_TRACE(r.name);
        auto& a = make();
        const fs::path dir =
            show(stored_batch(2, r.removed_before ? std::vector<uint32_t>{1} : std::vector<uint32_t>{})).dir;
        // Set by hand, because opening the batch selects the first page that is not left out,
        // which is page 2 in the first row.
        a.selected = 1;
        const PageRec before = a.batch->pages[0];
        a.redo_page();
        ASSERT_EQ(executor->jobs.size(), 1u);
        if (r.toggled_meanwhile) a.toggle_removed();
        executor->finish();
        EXPECT_FALSE(a.page_busy);
        // Cleaning up again brings a page back unless its flag changed while the job ran. In the
        // first row it was left out both before and after, so it comes back; in the third it went
        // from kept to left out, and that choice stays.
        EXPECT_EQ(a.batch->pages[0].removed, r.removed_after);
        EXPECT_EQ(stored_page(dir, 1), a.batch->pages[0]);
        EXPECT_TRUE(fs::exists(a.batch->pages[0].view(dir)));
    }
}

TEST_F(Pages, LeavingOutTwiceRestoresThePageAndEachFlipIsStored) {
    auto& a = make();
    const fs::path dir = show(stored_batch(2)).dir;
    a.job = {JobState::Failed{"old"}};
    a.toggle_removed();
    EXPECT_TRUE(stored_page(dir, 1).removed);
    EXPECT_TRUE(a.job == JobState{});
    a.toggle_removed();
    EXPECT_FALSE(stored_page(dir, 1).removed);
    // Nothing selected: nothing changes.
    a.selected.reset();
    // Without a selection all three commands return before they emit or queue anything, so a
    // needless redraw counts as a failure here.
    QSignalSpy redraws(&a, &ScanApp::changed);
    a.toggle_removed();
    a.turn_page(1);
    a.redo_page();
    EXPECT_EQ(redraws.count(), 0);
    EXPECT_TRUE(executor->jobs.empty());
}

TEST_F(Pages, MovingTheSelection) {
    struct Row {
        const char* name;
        std::optional<uint32_t> from;
        int32_t step;
        uint32_t to;
    };
    auto& a = make();
    show(stored_batch(3, {2}));
    // Page 2 is left out and can still be selected. Steps beyond either end stop there, so 1 plus
    // 7 gives 3. With nothing selected the move counts from the first page: forward reaches 2 and
    // back stays at 1.
    for (const Row& r : {Row{"next", 1, 1, 2}, Row{"past the end", 3, 1, 3},
                         Row{"before the start", 1, -1, 1}, Row{"nothing selected, next", std::nullopt, 1, 2},
                         Row{"nothing selected, back", std::nullopt, -1, 1}, Row{"far", 1, 7, 3}}) {
        SCOPED_TRACE(r.name);
        a.selected = r.from;
        // Set in each row so that the reset by the move can be seen.
        a.show_before = true;
        a.move_selection(r.step);
        EXPECT_EQ(a.selected, r.to);
        EXPECT_FALSE(a.show_before);
    }
}

// Page ids repeat across batches: a result stays with the batch its page belongs to.
TEST_F(Pages, AResultAfterTheBatchWasClosedOrAnotherOpenedGoesToItsOwnBatch) {
    for (bool other : {false, true}) {
        SCOPED_TRACE(other ? "another batch opened" : "batch closed");
        auto& a = make();
        const fs::path dir = show(stored_batch(1)).dir;
        const PageRec before = a.batch->pages[0];
        a.turn_page(1);
        fs::path shown;
        PageRec shown_page;
        if (other) {
            // The second batch has a page 1 as well, so a result matched by its page id alone
            // would land in the wrong record.
            shown = show(stored_batch(1, {}, 1'700'000'100)).dir;
            shown_page = a.batch->pages[0];
        } else {
            a.batch.reset();
        }
        // A marker for the check at the end of the loop: it tells whether the late result touched
        // the status area.
        a.job = {JobState::Failed{"old"}};
        executor->finish();
        const PageRec turned = stored_page(dir, 1);
        EXPECT_EQ(turned.turns & 3, (before.turns + 1) & 3);
        EXPECT_TRUE(fs::exists(turned.view(dir)));
        // The job has removed the old preview by itself. The new record must therefore be stored
        // even if its batch is no longer shown, or the stored page would name a file that is gone.
        EXPECT_FALSE(fs::exists(before.view(dir)));
        if (other) {
            EXPECT_EQ(a.batch->pages[0], shown_page);
            EXPECT_EQ(stored_page(shown, 1), shown_page);
            // The outcome on screen belongs to the other batch and stays. With no batch shown
            // there is nothing it could belong to, and replace_page resets it.
            EXPECT_FALSE(a.job == JobState{});
        } else {
            EXPECT_TRUE(a.job == JobState{});
        }
    }
}

TEST_F(Pages, AFailedJobSaysWhyAndLeavesTheRecord) {
    struct Row {
        bool redo;
        const char* remove;  // the page file taken away
        const char* text;
    };
    // Each row takes away the file its job depends on: turning works from the cleaned page,
    // cleaning up again from the raw one.
    for (const Row& r : {Row{false, "clean-0001.pnm", "Could not turn the page: "},
                         Row{true, "raw-0001.pnm", "Could not redo the page: "}}) {
        SCOPED_TRACE(r.text);
        auto& a = make();
        const fs::path dir = show(stored_batch(1)).dir;
        const PageRec before = a.batch->pages[0];
        fs::remove(dir / r.remove);
        if (r.redo)
            a.redo_page();
        else
            a.turn_page(1);
        executor->finish();
        ASSERT_TRUE(a.notice_detail);
        EXPECT_EQ(a.notice_detail->rfind(r.text, 0), 0u) << *a.notice_detail;
        // Something must follow the fixed opening, but the wording of the reason is left open.
        EXPECT_GT(a.notice_detail->size(), std::string_view(r.text).size());
        EXPECT_EQ(a.batch->pages[0], before);
        // The jobs work on a copy of the record and return it only on success, so a failed one
        // leaves both the shown and the stored page alone.
        EXPECT_EQ(stored_page(dir, 1), before);
        EXPECT_FALSE(a.page_busy);
    }
}

class Commands : public fakes::SaveFixture {};

TEST_F(Commands, OpeningABatchShowsItsStoredState) {
    auto& a = make();
    (void)raw.taken(raw.pages);
    // Never saved.
    show(stored_batch(2, {1}));
    EXPECT_EQ(a.selected, 2u);
    EXPECT_TRUE(a.job == JobState{});
    EXPECT_FALSE(a.notice);
    // Saved, with two records; its scan ended with a message.
    auto b = stored_batch(2, {1, 2}, 1'700'000'100);
    b.pdf = scans() / "x.pdf";
    b.sent = {Sent::delivered("folder", (scans() / "x.pdf").string()), Sent::failed("open", "No viewer.")};
    b.ended = "Paper jam.";
    // This and the two lines below set values that differ from the ones expected after opening, or
    // must survive it: the detail is dropped, the before view stays, and the screen changes.
    a.notice_detail = "kept";
    a.show_before = true;
    a.screen = Screen::History;
    show(b);
    // Both pages are left out, so there is none to select.
    EXPECT_FALSE(a.selected);
    EXPECT_EQ(a.notice, "Paper jam.");
    EXPECT_FALSE(a.notice_detail) << "the other batch's detail goes with it";
    EXPECT_TRUE(a.show_before);
    EXPECT_EQ(a.screen, Screen::Scan);
    ASSERT_TRUE(saved(a));
    EXPECT_EQ(saved(a)->pdf, scans() / "x.pdf");
    // An opened batch shows its stored details as they are: the bare path, without the "Saved to"
    // that a fresh save puts in front.
    EXPECT_EQ(saved(a)->outcomes,
              (std::vector<OutcomeLine>{{true, (scans() / "x.pdf").string()}, {false, "No viewer."}}));
    const auto pages = raw.taken(raw.pages);
    // One message for each of the two batches opened. Neither names a folder, so opening a batch
    // does not yet direct new pages into it.
    ASSERT_EQ(pages.size(), 2u);
    for (const auto& m : pages) {
        auto* target = std::get_if<st::PagesMessage::Target>(&m.value);
        ASSERT_TRUE(target);
        EXPECT_FALSE(target->folder);
    }
}

TEST_F(Commands, ScanMoreNumbersFromTheHighestIdAndNeedsAStation) {
    auto& a = make();
    (void)raw.taken(raw.pages);
    (void)raw.taken(raw.commands);
    auto b = stored_batch(5, {5});
    b.pages.erase(b.pages.begin() + 2, b.pages.begin() + 4);  // ids 1, 2, 5
    struct Row {
        std::vector<PageRec> pages;
        uint32_t next;
    };
    // Page 5 is left out and still counts, so the next number is 6 and not 4, although only three
    // pages remain. Without pages the numbering starts at 1.
    for (const Row& r : {Row{b.pages, 6}, Row{{}, 1}}) {
        // Assigned directly, since opening the batch would send a target message of its own and
        // spoil the count below.
        a.batch = b;
        a.batch->pages = r.pages;
        a.notice = "old";
        a.scan_more();
        EXPECT_FALSE(a.notice);
        const auto pages = raw.taken(raw.pages);
        ASSERT_EQ(pages.size(), 1u);
        auto* target = std::get_if<st::PagesMessage::Target>(&pages[0].value);
        ASSERT_TRUE(target);
        EXPECT_EQ(target->folder, b.dir);
        EXPECT_EQ(target->next, r.next);
        const auto commands = raw.taken(raw.commands);
        ASSERT_EQ(commands.size(), 1u);
        EXPECT_TRUE(std::holds_alternative<st::ScannerCommand::Scan>(commands[0].value));
    }
    a.station.reset();
    a.notice = "old";
    QSignalSpy redraws(&a, &ScanApp::changed);
    a.scan_more();
    // Without a station no scan starts, so the old notice still holds and stays. The views are
    // redrawn all the same.
    EXPECT_EQ(a.notice, "old");
    EXPECT_EQ(redraws.count(), 1);
}

TEST_F(Commands, TheWhiteSheetIsNeverKeptAsAScan) {
    for (bool station : {true, false}) {
        SCOPED_TRACE(station ? "station" : "no station");
        auto& a = make();
        (void)raw.taken(raw.pages);
        if (!station) a.station.reset();
        const fs::path dir = show(stored_batch(1)).dir;
        vyr_scan_core::calibration::Calibration measured;
        // Filled in so that it differs from an empty calibration; otherwise the comparison below
        // could not tell whether the measured one was passed on.
        measured.front.emplace();
        a.white_sheet = ScanApp::WhiteSheet{dir, measured};
        a.use_white_sheet();
        EXPECT_FALSE(a.white_sheet);
        EXPECT_FALSE(a.batch);
        EXPECT_FALSE(fs::exists(dir));
        // Only the station can finish a calibration, so without one the flag must stay off, or the
        // application would wait for an end that never comes. The sheet's folder and batch go in
        // both cases.
        EXPECT_EQ(a.sheet_calibrating, station);
        if (station) {
            const auto pages = raw.taken(raw.pages);
            // Showing the batch has already sent a target message, so the sheet is looked for at
            // the end of the list.
            ASSERT_FALSE(pages.empty());
            auto* use = std::get_if<st::PagesMessage::UseSheet>(&pages.back().value);
            ASSERT_TRUE(use);
            EXPECT_EQ(use->calibration, measured);
        }
        // A second answer finds no offer.
        QSignalSpy redraws(&a, &ScanApp::changed);
        a.use_white_sheet();
        a.skip_white_sheet();
        EXPECT_EQ(redraws.count(), 0);
    }
}

TEST_F(Commands, NotNowSavesOnlyAProfileThatSavesByItself) {
    for (bool auto_send : {true, false}) {
        SCOPED_TRACE(auto_send ? "auto_send" : "by hand");
        auto c = Config::load();
        c.profiles.front().auto_send = auto_send;
        ASSERT_TRUE(c.save());
        executor = std::make_shared<fakes::ManualExecutor>();
        auto& a = make();
        const fs::path dir = show(stored_batch(1)).dir;
        // The measured values do not matter here, as declining the offer uses only its folder.
        a.white_sheet = ScanApp::WhiteSheet{dir, {}};
        a.skip_white_sheet();
        EXPECT_FALSE(a.white_sheet);
        EXPECT_TRUE(fs::exists(dir));
        // Declining keeps the pages in either case. Only a profile that saves by itself gets the
        // save that the offer had held back; otherwise the batch waits to be saved by hand.
        EXPECT_EQ(a.job.busy(), auto_send);
        EXPECT_EQ(executor->jobs.size(), auto_send ? 1u : 0u);
    }
}

TEST_F(Commands, ProfileChoicesAreStoredAndHandedToTheStation) {
    auto& a = make();
    (void)raw.taken(raw.pages);
    a.select_profile("receipts");
    EXPECT_EQ(Config::load().current, "receipts");
    EXPECT_EQ(a.current_profile().id, "receipts");
    a.set_profile_choice(false);
    // Loaded from the stored configuration, while the next check asks the running application:
    // both must have taken the choice.
    EXPECT_FALSE(vyr_scan::current_profile(Config::load()).auto_send);
    EXPECT_FALSE(a.current_profile().auto_send);
    // A profile deleted meanwhile: stored as chosen, the first one used.
    a.select_profile("gone");
    // The unknown id is kept as chosen, so current_profile has to cope with an id that matches no
    // profile, and falls back to the first.
    EXPECT_EQ(a.config.current, "gone");
    EXPECT_NE(vyr_testing::read_text(data.path() / "config.json").find(R"("gone")"), std::string::npos);
    EXPECT_EQ(a.current_profile().id, a.config.profiles.front().id);
    const auto pages = raw.taken(raw.pages);
    std::vector<std::string> handed;
    for (const auto& m : pages)
        if (auto* p = std::get_if<st::PagesMessage::Profile>(&m.value)) handed.push_back(p->profile.id);
    // Each of the three choices hands over the profile then in use: the chosen one, the same one
    // with its changed setting, and the first profile in place of the unknown id.
    EXPECT_EQ(handed, (std::vector<std::string>{"receipts", "receipts", "documents"}));
    a.notice = "a";
    a.notice_detail = "b";
    a.clear_notices();
    EXPECT_FALSE(a.notice || a.notice_detail);
}

// Records what the tick asks of the parts other code fills.
class WatchedApp : public ScanApp {
  public:
    // The log is held by reference and belongs to the test, so it must exist for as long as the
    // application can still write to it.
    WatchedApp(AppEnv env, std::vector<std::string>& log) : ScanApp(std::move(env)), log_(log) {}
    void check_for_updates(bool manual) override { log_.push_back(manual ? "manual check" : "check"); }
    void poll_status_item() override { log_.push_back("poll"); }

  private:
    std::vector<std::string>& log_;
};

class Tick : public fakes::SaveFixture {
  protected:
    std::shared_ptr<fakes::RecordingVendorApps> vendor = std::make_shared<fakes::RecordingVendorApps>();
    std::vector<std::string> log;
    ScanApp& watched() {
        auto e = env();
        e.vendor_apps = vendor;
        app = std::make_unique<WatchedApp>(std::move(e), log);
        return *app;
    }
};

TEST_F(Tick, DutiesByTickNumber) {
    struct Row {
        uint32_t n;
        bool check, vendor, resend;
    };
    // A tick is 200 ms. The resend comes at 5 and again 450 ticks later, at 455, which is 90 s.
    // The update check comes at 25 and every 108000 ticks after, six hours apart. The vendor
    // lookup comes at multiples of 25, every 5 s, so 108000 has a lookup but no check. The largest
    // tick number leaves a remainder of 20 by 25 and matches none of them.
    const Row rows[] = {{1, false, false, false},     {5, false, false, true},
                        {25, true, true, false},      {455, false, false, true},
                        {108000, false, true, false}, {108025, true, true, false},
                        {216025, true, true, false},  {4294967295u, false, false, false}};
    // The variable is set to an empty value on purpose: being set at all is what holds back the
    // update check, while the other duties go on.
    for (bool snapshot : {false, true}) {
        if (snapshot)
            ::setenv("VYR_SCAN_SNAPSHOT", "", 1);
        else
            ::unsetenv("VYR_SCAN_SNAPSHOT");
        for (const Row& r : rows) {
            SCOPED_TRACE(std::to_string(r.n) + (snapshot ? " snapshot" : ""));
            auto& a = watched();
            // The vendor application is looked for only in this state, so the third column could
            // not be tested in another one.
            a.scanner.state.kind = Kind::InUse;
            log.clear();
            // The fake is shared by all rows and keeps counting, so only the difference belongs to
            // this tick.
            const size_t checks = vendor->checks;
            a.on_tick(r.n);
            std::vector<std::string> want{"poll"};
            if (r.check && !snapshot) want.push_back("check");
            EXPECT_EQ(log, want);
            EXPECT_EQ(vendor->checks - checks, r.vendor ? 1u : 0u);
            EXPECT_EQ(executor->jobs.size(), r.resend ? 1u : 0u);
            executor->jobs.clear();
        }
    }
    ::unsetenv("VYR_SCAN_SNAPSHOT");
}

TEST_F(Tick, TheVendorApplicationIsLookedForOnlyWhileTheScannerIsInUse) {
    auto& a = watched();
    vendor->answer = true;
    a.scanner.state.kind = Kind::InUse;
    QSignalSpy redraws(&a, &ScanApp::changed);
    a.on_tick(25);
    EXPECT_TRUE(a.scanner_app_running);
    EXPECT_EQ(redraws.count(), 1);
    a.on_tick(50);
    EXPECT_EQ(redraws.count(), 1);  // unchanged
    // No longer in use: the flag falls back without asking again, which is why the checks stay at
    // two over three ticks. The fake would still have answered that the application runs.
    a.scanner.state.kind = Kind::Ready;
    a.on_tick(75);
    EXPECT_FALSE(a.scanner_app_running);
    EXPECT_EQ(redraws.count(), 2);
    EXPECT_EQ(vendor->checks, 2u);
}

TEST_F(Tick, TheLoopCountsEvery200MsAndTheResendReloads) {
    auto& a = watched();
    const fs::path dir = show(stored_batch(1)).dir;
    // Emptied so that its entry can only come back through the reload after the resend.
    a.history.clear();
    scheduler->advance(ms(199));
    EXPECT_TRUE(log.empty());
    scheduler->advance(ms(1));
    EXPECT_EQ(log, std::vector<std::string>{"poll"});
    // 200 and 800 ms make five ticks, and the fifth is the one that starts the resend.
    scheduler->advance(ms(800));
    EXPECT_EQ(log.size(), 5u);
    ASSERT_EQ(executor->jobs.size(), 1u);
    // The resend appended a record.
    auto b = Batch::load(dir);
    // Written to the file behind the application's back, as the resend job does, so the shown
    // batch gets it only by loading again.
    b->sent.push_back(Sent::delivered("intake", "Stored"));
    ASSERT_TRUE(b->save());
    executor->finish();
    EXPECT_EQ(resends, 1);
    ASSERT_EQ(a.batch->sent.size(), 1u);
    ASSERT_EQ(a.history.size(), 1u);
    EXPECT_EQ(a.history[0].sent.size(), 1u);
    // 5000 ms in all, so 25 ticks.
    scheduler->advance(ms(4000));
    EXPECT_EQ(log.size(), 26u);  // 25 polls and the check at tick 25
    // A folder that went away keeps the batch in memory.
    fs::remove_all(dir);
    a.on_resend_done(0);
    EXPECT_TRUE(a.batch);
    EXPECT_TRUE(a.history.empty());
    // The scheduler outlives the application. Five more ticks would come due in the next second,
    // so the unchanged log shows that the loop ended with its owner.
    app.reset();
    scheduler->advance(ms(1000));
    EXPECT_EQ(log.size(), 26u);
}

// The real station on the simulated scanner, with a profile that saves by itself into a folder.
class SavingOnTheScanner : public fakes::SaveFixture {
  protected:
    void SetUp() override {
        SaveFixture::SetUp();
        // Describes the one simulated scanner. It has to be in place before start() points the
        // scanner library at this folder.
        vyr_testing::write_text(conf() / "sim.conf", "device ScanSnap iX1600:SIM0001\n");
    }
    fs::path conf() const { return home.path() / "sane.d"; }
    ScanApp& start() {
        ::setenv("SANE_CONFIG_DIR", conf().c_str(), 1);
        auto e = env();
        e.start_station = fakes::real_station();
        e.setup = {vyr_sane_sim::library(), conf(), std::nullopt};
        e.ocr = ocr_hook;
        app = std::make_unique<ScanApp>(std::move(e));
        return *app;
    }
    // Gives the command that loads one sheet with a text front and a blank back. Sheet 0 uses the
    // seeds 1 and 2 and sheet 1 uses 3 and 4, so file names do not collide between sheets.
    std::string sheet(uint32_t i) {
        auto make_side = [&](const std::string& name, vyr_testing::Content c, uint32_t seed) {
            return vyr_testing::write_page(home.path() / (name + std::to_string(seed) + ".pnm"),
                                           vyr_testing::small_page(c, seed));
        };
        return "sheet front=" + make_side("text", vyr_testing::Content::Text, 2 * i + 1) +
               " back=" + make_side("blank", vyr_testing::Content::Blank, 2 * i + 2);
    }
};

TEST_F(SavingOnTheScanner, AProfileThatSavesByItselfDeliversTwoAndAHalfSecondsAfterTheScan) {
    auto c = Config::load();
    for (auto& p : c.profiles) {
        p.dpi = 75;
        p.auto_send = true;
    }
    ASSERT_TRUE(c.save());
    auto& a = start();
    ASSERT_TRUE(fakes::run_until([&] { return a.scanner.state.kind == Kind::Ready; }));
    auto sim = vyr_sane_sim::Control::attach();
    ASSERT_TRUE(sim) << sim.error();
    for (uint32_t i = 0; i < 2; ++i) ASSERT_TRUE(sim->command(sheet(i)));
    a.trigger(Action::StartScan);
    // The scan ended well and armed the save: the generation was raised at the start and again.
    ASSERT_TRUE(fakes::run_until(
        [&] { return a.scan_generation == 2 && a.batch && a.scanner.state.kind == Kind::Ready; }));
    // Two sheets with two sides each. The blank backs are stored too and only left out, so the
    // batch has four pages while the PDF further down has two.
    ASSERT_EQ(a.batch->pages.size(), 4u);
    const fs::path dir = a.batch->dir;
    // Scanning runs in real time through run_until, but the wait before the save is on manual
    // time, so its last millisecond can be tested exactly.
    scheduler->advance(ms(2499));
    EXPECT_FALSE(a.job.busy());
    EXPECT_TRUE(pdfs_in(scans()).empty());
    scheduler->advance(ms(1));
    ASSERT_TRUE(a.job.busy());
    run_jobs();
    ASSERT_TRUE(saved(a)) << (std::holds_alternative<JobState::Failed>(a.job.value)
                                  ? std::get<JobState::Failed>(a.job.value).text
                                  : "");
    const auto files = pdfs_in(scans());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(saved(a)->pdf, files[0]);
    EXPECT_EQ(qpdf_check(files[0]), "");
    auto pages = vyr_testing::shell("pdfinfo " + vyr_testing::shell_word(files[0]) + " | grep '^Pages:'");
    EXPECT_NE(pages.out.find(" 2"), std::string::npos) << pages.out;
    EXPECT_EQ(saved(a)->outcomes, (std::vector<OutcomeLine>{{true, "Saved to " + files[0].string()}}));
    const auto stored = Batch::load(dir);
    ASSERT_EQ(stored->sent.size(), 1u);
    EXPECT_TRUE(stored->sent[0].ok);
    EXPECT_EQ(stored->pdf, files[0]);
    EXPECT_TRUE(stored->intake_ref);
    EXPECT_EQ(notes.posted(),
              (std::vector<Posted>{{"Scan saved", "2 pages — " + files[0].filename().string()}}));
}

// The data folder fills up during a scan of three duplex sheets: on a small file system of its
// own where the test may mount one, else with the page writes failing as a full disk fails them.
TEST_F(SavingOnTheScanner, AFullDiskDuringTheScanLosesPagesAndSavesNothingByItself) {
    const bool mounted = ::mount("tmpfs", data.path().c_str(), "tmpfs", 0, "size=24m") == 0;
    // Unmounts on each way out of the test, a failed ASSERT included. MNT_DETACH takes the mount
    // away even while files on it are still open.
    struct Unmount {
        bool on;
        fs::path at;
        ~Unmount() {
            if (on) ::umount2(at.c_str(), MNT_DETACH);
        }
    } unmount{mounted, data.path()};
    // Loaded and stored after the mount, because the configuration lies in the data folder and the
    // mount hides what was there before.
    auto c = Config::load();
    for (auto& p : c.profiles) {
        p.dpi = 75;
        p.auto_send = true;
    }
    ASSERT_TRUE(c.save());
    auto& a = start();
    ASSERT_TRUE(fakes::run_until([&] { return a.scanner.state.kind == Kind::Ready; }));
    if (mounted) {
        // Room for about one page: raw, clean and preview files of a sheet side take 1 to 2 MB.
        struct statvfs fs_info {};
        ASSERT_EQ(::statvfs(data.path().c_str(), &fs_info), 0);
        const uint64_t free_bytes = uint64_t(fs_info.f_bavail) * fs_info.f_frsize;
        const uint64_t keep = uint64_t(2) << 20;
        // Fills the file system down to 2 MiB, whatever its size. The stream is a temporary and
        // closes at the end of the statement, so the space is taken before the scan starts.
        std::ofstream(data.path() / "filler", std::ios::binary) << std::string(free_bytes - keep, '\0');
    } else {
        // Only this one file fails, so a single page is lost here. The check for more than one
        // lost page is therefore made only on the mounted file system.
        vyr_scan_core::files::fail_writes_of("clean-0002.pnm", ENOSPC);
    }
    auto sim = vyr_sane_sim::Control::attach();
    ASSERT_TRUE(sim) << sim.error();
    for (uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(sim->command(sheet(i)));
    a.trigger(Action::StartScan);
    // The pages the notice counts as lost, from its words.
    auto lost_said = [&]() -> size_t {
        // No notice means no loss. A text that starts with "Page " is about one page; otherwise
        // the leading number is the count, so "3 pages could not be saved" gives 3, and a text
        // without a leading number gives 0.
        if (!a.notice_detail) return 0;
        const std::string& said = *a.notice_detail;
        if (said.rfind("Page ", 0) == 0) return 1;
        return size_t(std::strtoul(said.c_str(), nullptr, 10));
    };
    // Every side of the three sheets is either stored or counted as lost.
    ASSERT_TRUE(fakes::run_until([&] { return a.batch && a.batch->pages.size() + lost_said() >= 6; }))
        << "pages " << (a.batch ? a.batch->pages.size() : 0) << ", notice " << a.notice_detail.value_or("-");
    // Turned off again so that the failure does not reach later writes or tests.
    vyr_scan_core::files::fail_writes_of("", 0);
    // Sent by hand so that the scan counts as ended well. The profile saves by itself, so it is
    // the lost pages that must keep the save from starting.
    a.on_station_event({E::ScanEnded{a.batch->dir, st::ScanEnd::done()}});
    scheduler->advance(ms(2500));
    EXPECT_FALSE(a.job.busy());
    EXPECT_TRUE(pdfs_in(scans()).empty());
    const size_t lost = lost_said();
    // The stored pages and the ones reported as lost have to add up to the six sides; a page that
    // disappeared without a word would show here.
    EXPECT_EQ(Batch::load(a.batch->dir)->pages.size(), 6 - lost);
    const std::string said = *a.notice_detail;
    if (lost > 1) {
        EXPECT_EQ(said.rfind(fmt::format("{} pages could not be saved. Page ", lost), 0), 0u) << said;
    }
    EXPECT_NE(said.find("No space left on device"), std::string::npos) << said;
    if (mounted) {
        EXPECT_GT(lost, 1u);
    }
    // The application is closed before the guard above unmounts the folder it works in.
    app.reset();
}

// A save from the command line while the application still scans the batch is refused, naming
// it; the application's own save once the scan has ended takes every page everywhere.
TEST_F(SavingOnTheScanner, ASaveFromTheCommandLineWaitsForTheScanToEnd) {
    LocalIntake intake(
        home.path() / "server",
        nlohmann::json::array(
            {{{"match", "POST /v1/documents"}, {"status", 201}, {"body", R"({"uid":"doc-1"})"}},
             {{"status", 204}}}));
    auto& server = intake.server;
    const IntakeLink& link = intake.link;
    // Answers only for the intake, through the real link to the local server. For other
    // destinations it returns no record.
    deliver = [&](const Destination& d, const fs::path& pdf, const Batch& b) -> std::optional<Sent> {
        if (!std::holds_alternative<Destination::Intake>(d.value)) return std::nullopt;
        return link.send_to_intake(pdf, b);
    };
    auto c = Config::load();
    for (auto& p : c.profiles) {
        p.dpi = 75;
        // Without the automatic save, the only save by the application is the one asked for below,
        // so the uploads can be counted.
        p.auto_send = false;
        p.destinations.push_back(Destination{Destination::Intake{}});
    }
    ASSERT_TRUE(c.save());
    auto& a = start();
    ASSERT_TRUE(fakes::run_until([&] { return a.scanner.state.kind == Kind::Ready; }));
    auto sim = vyr_sane_sim::Control::attach();
    ASSERT_TRUE(sim) << sim.error();
    for (uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(sim->command(sheet(i)));
    ASSERT_TRUE(sim->command("chunk 65536"));
    ASSERT_TRUE(sim->command("slow 50"));
    a.trigger(Action::StartScan);
    // Once the second side is being read, the rest of the scan outlasts the command line's run
    // by far; it ends quickly again after.
    ASSERT_TRUE(fakes::run_until([&] { return a.reading && a.reading->page >= 2; }));
    ASSERT_TRUE(sim->command("slow 1500"));
    // Waits for a stored page, so that the command line meets a batch that already has something
    // to save and is refused for the running scan alone.
    ASSERT_TRUE(fakes::run_until([&] { return a.batch && !a.batch->pages.empty(); }));
    const fs::path dir = a.batch->dir;
    auto cli = platform::run(VYR_SCAN_PROGRAM, {"--save-latest"});
    ASSERT_TRUE(cli) << cli.error().text();
    ASSERT_TRUE(sim->command("slow 0"));
    EXPECT_EQ(cli->status.code, 1) << cli->err;
    EXPECT_EQ(cli->err,
              fmt::format("save: batch {}: it is still being scanned; save it once the scan has ended.\n",
                          dir.filename().string()));
    // The refusal comes before any delivery: no copy and no request, so the later save finds a
    // clean start.
    EXPECT_TRUE(pdfs_in(scans()).empty());
    EXPECT_TRUE(server.requests().empty());

    // Three sheets, both sides.
    const auto all_in = [&] { return a.scanner.state.kind == Kind::Ready && a.batch->pages.size() == 6; };
    ASSERT_TRUE(fakes::run_until(all_in)) << "pages " << a.batch->pages.size();
    a.save_batch();
    run_jobs();
    ASSERT_TRUE(saved(a));
    const auto files = pdfs_in(scans());
    ASSERT_EQ(files.size(), 1u);
    // Counted from the batch instead of fixed, because the clean-up decides which sides are left
    // out. The PDF and the upload must both agree with it.
    const auto kept = std::to_string(std::count_if(a.batch->pages.begin(), a.batch->pages.end(),
                                                   [](const auto& p) { return !p.removed; }));
    auto pages = vyr_testing::shell("pdfinfo " + vyr_testing::shell_word(files[0]) + " | grep '^Pages:'");
    EXPECT_EQ(pages.out, "Pages:           " + kept + "\n");
    std::vector<std::string> uploaded;
    for (const auto& q : server.requests())
        if (q.line == "POST /v1/documents HTTP/1.1")
            uploaded.push_back(q.header("X-Intake-Pages").value_or("-"));
    // Exactly one upload, carrying the full page count: the refused command did not send a part of
    // the scan.
    EXPECT_EQ(uploaded, std::vector<std::string>{kept});
    const auto stored = Batch::load(dir);
    ASSERT_TRUE(stored);
    std::vector<std::pair<std::string, bool>> records;
    for (const auto& s : stored->sent) records.emplace_back(s.to, s.ok);
    // One record for each destination, both from the application's save; the refused one left no
    // trace in the batch.
    EXPECT_EQ(records, (std::vector<std::pair<std::string, bool>>{{"folder", true}, {"intake", true}}));
    vyr_scan_core::intake::set_seam({});
    // The delivery hook refers to the local intake link, so the application has to go before that
    // link does.
    app.reset();
}

}  // namespace
}  // namespace vyr_scan
