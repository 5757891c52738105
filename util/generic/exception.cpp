/*
 * Builds kexception messages in place. Each append goes through Write, which copies only what
 * still fits, and then through Terminate, which places a NUL after the text without counting it as
 * filled, so the next append overwrites that NUL. Locations and numbers are first formatted into
 * small stack arrays. TSystemError writes its errno part in its constructor. The free functions
 * turn exceptions and mangled type names into readable text.
 */
#include "util/generic/exception.h"

#include <cxxabi.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "util/string/cast.h"

void WriteThrowLocation(IOutputStream& out, const TThrowLocation& location) {
    char digits[21];
    out.Write(location.File.data(), location.File.size());
    out.Write(':');
    out.Write(digits, FormatSignedDecimal(location.Line, digits));
}

namespace NPrivateException {
    // Terminates at once, so what() on a fresh exception gives an empty string.
    kexception::kexception() : Buf_(0) {
        Terminate();
    }

    const char* kexception::what() const noexcept {
        return Buf_.IsNull() ? "" : Buf_.Data();
    }

    const TBackTrace* kexception::AttachedBacktrace() const noexcept {
        return nullptr;
    }

    void kexception::TTempBufCuttingWrapperOutput::DoWrite(const void* data, size_t len) {
        const size_t room = Buf_->Left();
        Buf_->Append(data, len < room ? len : room);
    }

    void kexception::Write(const char* data, size_t len) noexcept {
        if (Buf_.IsNull()) {
            return;
        }
        const size_t room = Buf_.Left();
        Buf_.Append(data, len < room ? len : room);
    }

    // A full buffer loses its last character to the terminator.
    void kexception::Terminate() noexcept {
        if (Buf_.IsNull()) {
            return;
        }
        // With a 65536-byte buffer holding 65536 bytes, the NUL goes at index 65535, so the
        // message reads 65535 characters.
        const size_t pos = Buf_.Filled() < Buf_.Capacity() ? Buf_.Filled() : Buf_.Capacity() - 1;
        Buf_.Data()[pos] = '\0';
    }

    void kexception::AppendLocation(const TThrowLocation& location) noexcept {
        if (Buf_.IsNull()) {
            return;
        }
        // The location goes through the cutting stream, so it is cut like any other text.
        TTempBufCuttingWrapperOutput out(Buf_);
        WriteThrowLocation(out, location);
        Write(": ", 2);
        Terminate();
    }

    void kexception::AppendText(const char* text, size_t len) noexcept {
        Write(text, len);
        Terminate();
    }

    // A null text appends nothing.
    void kexception::AppendCString(const char* text) noexcept {
        if (text) {
            AppendText(text, std::strlen(text));
        }
    }

    void kexception::AppendChar(char ch) noexcept {
        AppendText(&ch, 1);
    }

    // Twenty digits hold the largest ui64.
    void kexception::AppendUnsigned(ui64 value) noexcept {
        char digits[20];
        AppendText(digits, FormatUnsignedDecimal(value, digits));
    }

    void kexception::AppendSigned(i64 value) noexcept {
        char digits[21];
        AppendText(digits, FormatSignedDecimal(value, digits));
    }
}  // namespace NPrivateException

TSystemError::TSystemError() : TSystemError(errno) {}

TSystemError::TSystemError(int status) : Status_(status) {
    Init();
}

// This runs from the constructor, so its text comes before a location that operator+ adds later.
void TSystemError::Init() noexcept {
    AppendCString("(Error ");
    AppendSigned(Status_);
    AppendCString(": ");
    AppendCString(std::strerror(Status_));
    AppendCString(") ");
}

void ThrowWithLocation(const TThrowLocation& location, TStringBuf text) {
    throw location + kexception() << text;
}

TString DemangledTypeName(const char* mangled) {
    int status = 0;
    // __cxa_demangle returns a malloc'd string, or null on failure; the raw name is kept in that
    // case, and free(nullptr) does nothing.
    char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    TString name(demangled ? demangled : mangled);
    std::free(demangled);
    for (TStringBuf versioned : {TStringBuf("std::__cxx11::"), TStringBuf("std::__8::")}) {
        for (size_t pos = name.find(versioned); pos != TString::npos; pos = name.find(versioned, pos)) {
            name = name.substr(0, pos) + TStringBuf("std::") + name.substr(pos + versioned.size());
            // Skips the inserted "std::", so the next search starts after it.
            pos += 5;
        }
    }
    return name;
}

TString FormatException(const std::exception& exc) {
    const char* text = exc.what();
    return "(" + DemangledTypeName(typeid(exc).name()) + ") " + (text ? text : "(null)");
}

TString CurrentExceptionText() {
    std::exception_ptr current = std::current_exception();
    if (!current) {
        return "(NO EXCEPTION)";
    }
    // Rethrows so that the handlers below can classify the current exception.
    try {
        std::rethrow_exception(current);
    } catch (const std::exception& exc) {
        return FormatException(exc);
    } catch (...) {
        return "unknown error";
    }
}
