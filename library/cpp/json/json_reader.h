#pragma once

// NJson::ParseJson: reads a JSON text into an NJson::TJsonValue. The tokens
// and numbers are rapidjson's, read without recursion; strings must be
// well-formed UTF-8; no comments, trailing commas, NaN or single quotes.
//
//   NJson::TJsonValue answer;
//   if (NJson::ParseJson(body.data(), body.size(), &answer)) {
//       bool ok = answer.Lookup("ok").GetBoolean();
//   }

#include <cstddef>

#include "library/cpp/json/writer/json_value.h"

namespace NJson {
    // The deepest nesting of arrays and objects ParseJson reads; one more
    // level makes it return false.
    inline constexpr size_t MaxJsonDepth = 1000;

    // Whether the `len` bytes at `text` are exactly one JSON value, blanks
    // around it allowed. A NUL byte ends the text: after the value it ends it
    // without error, before or inside the value it is the error that the end
    // of input would be there. Numbers: integers of 64 bits are signed
    // (JSON_INTEGER) below 2^63 and unsigned (JSON_UINTEGER) from 2^63; larger
    // integers and numbers with a fraction or an exponent are doubles. A key
    // given twice keeps its last value.
    //
    // `out` is made null first (a null value is left as it is). On success it
    // holds the value; on failure whatever was read before the error, which
    // the caller must ignore. Never throws for bad input; allocation failure
    // raises std::bad_alloc.
    bool ParseJson(const char* text, size_t len, TJsonValue* out);
}  // namespace NJson
