/*
 * Runs a Python HTTPS server as a child process and reads back what it recorded. The two sides
 * share one folder: the constructor puts the certificates and rules there, starts the script and
 * waits for its port file, and requests() parses the log whose path the script was given. Clients
 * need url() to connect and ca_file() to accept the certificate. The child lives as long as the
 * HttpsServer object.
 */
#pragma once
// A local HTTPS server for tests (testing/https_server.py) behind a certificate of a test CA
// made here with the openssl command. Header-only: the test programs that use it link nothing more.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "vyr_testing/testing.hpp"

// POSIX has no header declare this, so a program that passes it to posix_spawnp declares it
// itself.
extern char** environ;

namespace vyr_testing {

// The command's own output is discarded, so the exception carries only the command line; run that
// by hand to see why it failed.
inline void run_or_throw(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
        throw std::runtime_error("failed: " + command);
    }
}

// A CA and a server certificate for 127.0.0.1 signed by it, in `dir`: ca.pem, server.pem, server.key.
inline void make_test_ca(const std::filesystem::path& dir) {
    const std::string d = dir.string();
    // With -x509 the request is signed by its own key, which makes the CA in one step; -nodes
    // leaves the key unencrypted, so nothing asks for a passphrase.
    run_or_throw(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
        " -subj '/CN=Vyr Scan Test CA' -addext basicConstraints=critical,CA:TRUE"
        " -addext keyUsage=critical,keyCertSign,cRLSign"
        " -keyout '" +
        d + "/ca.key' -out '" + d + "/ca.pem'");
    run_or_throw(
        "openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=127.0.0.1"
        " -keyout '" +
        d + "/server.key' -out '" + d + "/server.csr'");
    // Clients compare the address they connect to with subjectAltName, so this IP has to match the
    // host in url().
    write_text(dir / "server.ext",
               "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n"
               "subjectAltName=IP:127.0.0.1\n");
    run_or_throw("openssl x509 -req -days 2 -in '" + d + "/server.csr' -CA '" + d + "/ca.pem' -CAkey '" + d +
                 "/ca.key' -CAcreateserial -extfile '" + d + "/server.ext' -out '" + d + "/server.pem'");
}

// One recorded request.
struct Recorded {
    std::string line;  // "POST /v1/documents HTTP/1.1"
    std::vector<std::pair<std::string, std::string>> headers;
    std::size_t size = 0;
    std::string sha256;
    std::optional<std::string> body;  // when UTF-8 text

    // The value of the first header of that name (case-insensitive), if any.
    std::optional<std::string> header(std::string_view name) const {
        for (const auto& [n, v] : headers) {
            // The sizes are compared first because std::equal takes its length from n alone and
            // would read past a shorter name.
            if (n.size() == name.size() && std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
                    return std::tolower(a) == std::tolower(b);
                })) {
                return v;
            }
        }
        return std::nullopt;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& h : headers) out.push_back(h.first);
        return out;
    }
};

class HttpsServer {
  public:
    // Starts the server in `dir` with a new test CA; rules as the script describes them.
    explicit HttpsServer(const std::filesystem::path& dir,
                         const nlohmann::json& rules = nlohmann::json::array())
        : dir_(dir) {
        // The requests go to 127.0.0.1 directly, never through whatever proxy the caller has set.
        for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy",
                              "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
            ::unsetenv(v);
        }
        // The certificates and rules must be in place before the spawn, since the script gets
        // their paths as arguments.
        make_test_ca(dir_);
        set_rules(rules);
        std::string python = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
        std::vector<std::string> args = {
            python,        (source_dir() / "testing" / "https_server.py").string(),
            "--cert",      (dir_ / "server.pem").string(),
            "--key",       (dir_ / "server.key").string(),
            "--log",       log_path().string(),
            "--rules",     (dir_ / "rules.json").string(),
            "--port-file", (dir_ / "port").string()};
        // These pointers lead into the strings of args, which must stay alive and unchanged until
        // the spawn; the null ends the list.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // The child inherits the environment as it is now, with the proxy variables already
        // removed. A bare "python3" is looked up in PATH.
        if (posix_spawnp(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
            throw std::runtime_error("could not start the test server");
        }
        // Waits at most 800 times 25 ms, about 20 seconds. If no port was written by then,
        // std::stoi throws on the empty text.
        for (int i = 0; i < 800 && !std::filesystem::exists(dir_ / "port"); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        port_ = std::stoi(read_text(dir_ / "port"));
    }
    ~HttpsServer() {
        // The guard matters because kill() with -1 would signal every process the user may signal.
        // waitpid then reaps the child, so no zombie stays behind.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
    }
    // A copy would hold the same pid and end the child a second time.
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    int port() const { return port_; }
    std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }
    std::filesystem::path ca_file() const { return dir_ / "ca.pem"; }
    std::filesystem::path log_path() const { return dir_ / "requests.jsonl"; }

    // The rename within one folder replaces rules.json in a single step, so a reader sees either
    // the old rules or the new ones, never half a file.
    void set_rules(const nlohmann::json& rules) {
        write_text(dir_ / "rules.tmp", rules.dump());
        std::filesystem::rename(dir_ / "rules.tmp", dir_ / "rules.json");
    }

    // Reads the whole log anew on each call, oldest line first; a log that doesn't exist yet gives
    // an empty list.
    std::vector<Recorded> requests() const {
        std::vector<Recorded> out;
        std::ifstream f(log_path());
        std::string line;
        while (std::getline(f, line)) {
            auto j = nlohmann::json::parse(line, nullptr, false);
            // A line caught half-written doesn't parse and is passed over; a later call reads it
            // whole.
            if (j.is_discarded()) continue;
            Recorded r;
            r.line = j["line"].get<std::string>();
            for (const auto& h : j["headers"])
                r.headers.emplace_back(h[0].get<std::string>(), h[1].get<std::string>());
            r.size = j["size"].get<std::size_t>();
            r.sha256 = j["sha256"].get<std::string>();
            if (j["body"].is_string()) r.body = j["body"].get<std::string>();
            out.push_back(std::move(r));
        }
        return out;
    }

    // Waits up to `limit` until at least n requests were recorded.
    std::vector<Recorded> wait_for(std::size_t n,
                                   std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
        // The steady clock keeps the limit right even if the system time is changed.
        auto until = std::chrono::steady_clock::now() + limit;
        auto got = requests();
        while (got.size() < n && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            got = requests();
        }
        // After a timeout this holds fewer than n requests, and it can also hold more, so callers
        // check the size.
        return got;
    }

  private:
    std::filesystem::path dir_;
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace vyr_testing
