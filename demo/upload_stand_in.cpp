// The demonstration's stand-in for the cloud service's upload endpoint,
// which scripts/run.sh starts beside the program with the simulated modem:
//
//   talven-upload-stand-in --port N --club UUID --name NAME --pin PIN
//
// It listens on 127.0.0.1 only (port 0: any free port), prints its base
// address "http://127.0.0.1:{port}" as one line once it listens, answers
// POST /api/v1/records for that one club (upload_check.h) and nothing else,
// and ends on SIGTERM or SIGINT, or when the process that started it ends.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <httplib.h>

#include "upload_check.h"

namespace {

using talven::demo::DemoClub;

int usage(const char* why) {
    std::fprintf(stderr, "talven-upload-stand-in: %s\n"
                         "usage: talven-upload-stand-in --port N --club UUID --name NAME --pin PIN\n", why);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    DemoClub club;
    int port = -1;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string_view flag = argv[i];
        const char* value = argv[i + 1];
        if (flag == "--port") {
            char* end = nullptr;
            long p = std::strtol(value, &end, 10);
            if (*value == '\0' || *end != '\0' || p < 0 || p > 65535) return usage("the port must be 0 to 65535");
            port = static_cast<int>(p);
        } else if (flag == "--club") {
            club.uuid = value;
        } else if (flag == "--name") {
            club.name = value;
        } else if (flag == "--pin") {
            club.pin = value;
        } else {
            return usage("unknown argument");
        }
    }
    if (argc % 2 == 0 || port < 0 || club.uuid.empty() || club.pin.empty()) return usage("missing arguments");

    // Never outlive the script that started it, even when that is killed.
    pid_t parent = ::getppid();
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) return 0;

    httplib::Server server;
    // The library's default also sets SO_REUSEPORT, which would let a second
    // copy share a port that is taken instead of failing.
    server.set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    });
    server.Post("/api/v1/records", [&club](const httplib::Request& req, httplib::Response& res) {
        auto answer = talven::demo::answer_upload(club, req.get_header_value("Content-Type"), req.body);
        if (answer.status >= 400) std::fprintf(stderr, "talven-upload-stand-in: refused: %s\n", answer.body.c_str());
        res.status = answer.status;
        res.set_content(answer.body, "application/json");
    });
    server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        if (res.body.empty()) res.set_content(R"({"message":"upload stand-in: no such endpoint"})", "application/json");
    });

    int bound = port == 0 ? server.bind_to_any_port("127.0.0.1") : (server.bind_to_port("127.0.0.1", port) ? port : -1);
    if (bound < 0) {
        std::fprintf(stderr, "talven-upload-stand-in: can't listen on 127.0.0.1:%d (taken?)\n", port);
        return 1;
    }
    std::printf("http://127.0.0.1:%d\n", bound);
    std::fflush(stdout);

    // Holds no state worth keeping: the default action of SIGTERM and SIGINT
    // ends it.
    return server.listen_after_bind() ? 0 : 1;
}
