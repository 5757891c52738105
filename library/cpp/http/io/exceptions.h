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

// A request of an HTTP major version other than 1: a server answers 505.
class THttpVersionException: public THttpParseException {};
