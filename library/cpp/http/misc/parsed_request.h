#pragma once

// A request line split into method, target and protocol, as views into the
// caller's line (which must outlive the object).
//
//   TParsedRequestLine parsed("GET /a HTTP/1.1");
//   parsed.Method == "GET", parsed.Request == "/a", parsed.Proto == "HTTP/1.1"

#include "util/generic/strbuf.h"

struct TParsedRequestLine {
    // Blanks separate the parts; leading white space before the method and the
    // target and before the protocol is skipped. Throws kexception
    // "bad request(...)" when the line has fewer than two blanks' worth of parts.
    explicit TParsedRequestLine(TStringBuf line);

    TStringBuf Method;
    TStringBuf Request;
    TStringBuf Proto;
};
