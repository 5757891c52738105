#pragma once

// The failures of HTTP message reading.
//
//   kthrow THttpParseException() << "bad chunk size";
//   catch (const THttpException& exc) { ... }   // every HTTP failure

#include "util/generic/exception.h"

// Any failure of the HTTP message layer.
class THttpException: public kexception {};

// The stream ended or failed before a message could be read.
class THttpReadException: public THttpException {};

// The bytes read do not form an acceptable HTTP message.
class THttpParseException: public THttpException {};

// A body, raw or decoded, is over the reader's bound.
class THttpBodyTooLargeException: public THttpParseException {};

// A message of an HTTP major version other than 1: a server answers 505.
class THttpVersionException: public THttpParseException {};

// A request of HTTP/1 whose version is not one digit, a dot and one digit
// ("HTTP/1.10", "HTTP/01.1"): a server answers 400.
class THttpBadVersionException: public THttpParseException {};

// Content in a coding that no decoder is registered for: a server answers
// 415, saying which codings it reads.
class THttpUnknownCodingException: public THttpParseException {};
