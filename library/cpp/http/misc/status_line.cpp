/*
 * Maps an HTTP status code to a constant text made of the three digits, a blank and a reason
 * phrase, through one switch over 65 listed codes. Any other value, including 0, 306, 420 and
 * anything above 512, gives "000 Unknown HTTP code". Each result is a view of a string literal, so
 * it stays valid for the whole program and needs no copy.
 */
#include "library/cpp/http/misc/status_line.h"

// The function can be noexcept because each branch only returns a literal; nothing is allocated or
// parsed.
TStringBuf HttpStatusLine(ui32 code) noexcept {
    switch (code) {
        case 100:
            return "100 Continue";
        case 101:
            return "101 Switching protocols";
        case 102:
            return "102 Processing";
        case 103:
            return "103 Early Hints";
        // Reason phrases keep exactly the casing and wording written here. The status line test
        // compares them byte for byte against its own list, so changing a text here means changing
        // it there too.
        case 200:
            return "200 Ok";
        case 201:
            return "201 Created";
        case 202:
            return "202 Accepted";
        case 203:
            return "203 None authoritative information";
        case 204:
            return "204 No content";
        case 205:
            return "205 Reset content";
        case 206:
            return "206 Partial content";
        case 207:
            return "207 Multi status";
        case 208:
            return "208 Already reported";
        case 226:
            return "226 IM used";
        case 300:
            return "300 Multiple choices";
        case 301:
            return "301 Moved permanently";
        case 302:
            return "302 Moved temporarily";
        case 303:
            return "303 See other";
        case 304:
            return "304 Not modified";
        case 305:
            return "305 Use proxy";
        // 306 has no case, so it falls to the default and reads as unknown.
        case 307:
            return "307 Temporarily redirect";
        case 308:
            return "308 Permanent redirect";
        case 400:
            return "400 Bad request";
        case 401:
            return "401 Unauthorized";
        case 402:
            return "402 Payment required";
        case 403:
            return "403 Forbidden";
        case 404:
            return "404 Not found";
        case 405:
            return "405 Method not allowed";
        case 406:
            return "406 Not acceptable";
        case 407:
            return "407 Proxy Authentication required";
        case 408:
            return "408 Request time out";
        case 409:
            return "409 Conflict";
        case 410:
            return "410 Gone";
        case 411:
            return "411 Length required";
        case 412:
            return "412 Precondition failed";
        case 413:
            return "413 Request entity too large";
        case 414:
            return "414 Request uri too large";
        case 415:
            return "415 Unsupported media type";
        case 416:
            return "416 Requested Range Not Satisfiable";
        case 417:
            return "417 Expectation Failed";
        case 418:
            return "418 I Am A Teapot";
        case 419:
            return "419 Authentication Timeout";
        // 420 is skipped between 419 and 421, as are 427 and 430 further on; each of them gives
        // the unknown text.
        case 421:
            return "421 Misdirected Request";
        case 422:
            return "422 Unprocessable Entity";
        case 423:
            return "423 Locked";
        case 424:
            return "424 Failed Dependency";
        case 425:
            return "425 Unordered Collection";
        case 426:
            return "426 Upgrade Required";
        case 428:
            return "428 Precondition Required";
        case 429:
            return "429 Too Many Requests";
        case 431:
            return "431 Request Header Fields Too Large";
        case 451:
            return "451 Unavailable For Legal Reason";
        case 500:
            return "500 Internal server error";
        case 501:
            return "501 Not implemented";
        case 502:
            return "502 Bad gateway";
        case 503:
            return "503 Service unavailable";
        case 504:
            return "504 Gateway time out";
        case 505:
            return "505 HTTP version not supported";
        case 506:
            return "506 Variant also negotiates";
        case 507:
            return "507 Insufficient storage";
        case 508:
            return "508 Loop Detected";
        case 509:
            return "509 Bandwidth Limit Exceeded";
        case 510:
            return "510 Not Extended";
        case 511:
            return "511 Network Authentication Required";
        // 512 is the highest listed code. Every value above it, up to the largest ui32, reaches
        // the default.
        case 512:
            return "512 Unassigned";
        // The default text starts with 000, not with the code that was asked for. A caller writing
        // it into a reply therefore sends a status of 000.
        default:
            return "000 Unknown HTTP code";
    }
}
