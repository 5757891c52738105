#pragma once

// System error numbers and their texts.

#include "util/generic/string.h"

// errno of the calling thread.
int LastSystemError() noexcept;
// strerror of `code`.
TString SystemErrorText(int code);
// strerror of errno.
TString LastSystemErrorText();
