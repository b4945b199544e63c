// The answer of the demonstration's upload stand-in to one request: a batch
// of one timer's times for the demonstration club. It checks what the cloud
// service needs to accept a batch (a JSON body with the club, its PIN and
// well-formed times) and answers as the service does: 200 with the club's
// name, or a status of 400 or more with a `message` (and `error` 2 for a
// wrong club or PIN). Pure: no I/O, no state, so it is tested alone.
#pragma once

#include <string>
#include <string_view>

namespace talven::demo {

struct DemoClub {
    std::string uuid;
    std::string name;
    std::string pin;
};

struct UploadAnswer {
    int status = 200;
    std::string body;  // JSON
};

// `content_type` is the request's header as sent; `body` its bytes.
UploadAnswer answer_upload(const DemoClub& club, std::string_view content_type, std::string_view body);

}  // namespace talven::demo
