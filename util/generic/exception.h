#pragma once

// The kexception family: every error a caller may catch. A message starts with
// the throw site's location and is built in place in one 64 KiB temporary
// buffer; text beyond its end is cut, so building a message never throws.
//
//   kthrow kexception() << "bad size " << size;   // "util/string/cast:42: bad size 7"
//   throw TThrowLocation{"util/memory/tempbuf", 265} + kexception() << "...";

#include <exception>
#include <type_traits>
#include <typeinfo>

#include "util/generic/string.h"
#include "util/memory/tempbuf.h"
#include "util/stream/output.h"
#include "util/system/src_location.h"

class TBackTrace;

// A throw site as it shows in messages: the source path relative to the source
// root without extension, and the line.
struct TThrowLocation {
    constexpr TThrowLocation(TStringBuf file, int line) noexcept : File(file), Line(line) {}

    TStringBuf File;
    int Line;
};

// Writes the file, ":" and the line, with no separator after it.
void WriteThrowLocation(IOutputStream& out, const TThrowLocation& location);

namespace NPrivateException {
    // Holds the message buffer; never thrown itself.
    class kexception: public std::exception {
    public:
        // Takes a default temporary buffer and starts an empty message.
        // Throws std::bad_alloc when no buffer can be had.
        kexception();
        kexception(const kexception& other) noexcept = default;
        kexception(kexception&& other) noexcept = default;
        kexception& operator=(const kexception& other) noexcept = default;
        kexception& operator=(kexception&& other) noexcept = default;
        ~kexception() override = default;

        // The NUL-terminated message.
        const char* what() const noexcept override;
        // No exception of this system carries a backtrace: always null.
        virtual const TBackTrace* AttachedBacktrace() const noexcept;

        // Each append writes what still fits and re-terminates the text.
        void AppendLocation(const TThrowLocation& location) noexcept;
        void AppendText(const char* text, size_t len) noexcept;
        void AppendCString(const char* text) noexcept;
        void AppendChar(char ch) noexcept;
        void AppendUnsigned(ui64 value) noexcept;
        void AppendSigned(i64 value) noexcept;

        template <typename T>
        void AppendPart(const T& value) {
            if constexpr (std::is_same_v<T, char>) {
                AppendChar(value);
            } else if constexpr (std::is_same_v<T, bool>) {
                AppendCString(value ? "true" : "false");
            } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
                AppendSigned(value);
            } else if constexpr (std::is_integral_v<T>) {
                AppendUnsigned(value);
            } else if constexpr (std::is_convertible_v<const T&, const char*>) {
                AppendCString(value);
            } else if constexpr (std::is_convertible_v<const T&, TStringBuf>) {
                const TStringBuf text(value);
                AppendText(text.data(), text.size());
            } else {
                TTempBufCuttingWrapperOutput out(Buf_);
                out << value;
                Terminate();
            }
        }

    private:
        // Appends to the buffer what fits and drops the rest.
        class TTempBufCuttingWrapperOutput: public IOutputStream {
        public:
            explicit TTempBufCuttingWrapperOutput(TTempBuf& buf) noexcept : Buf_(&buf) {}

        protected:
            void DoWrite(const void* data, size_t len) override;

        private:
            TTempBuf* Buf_;
        };

        void Write(const char* data, size_t len) noexcept;
        void Terminate() noexcept;

        TTempBuf Buf_;
    };
}  // namespace NPrivateException

class kexception: public NPrivateException::kexception {};

// A failed system call: the message begins "(Error N: strerror text) ".
class TSystemError: public kexception {
public:
    // Takes errno before anything else can change it.
    TSystemError();
    explicit TSystemError(int status);

    int Status() const noexcept { return Status_; }

private:
    void Init() noexcept;

    int Status_;
};

class TBadArgumentException: public virtual kexception {};
class TBadCastException: public virtual TBadArgumentException {};
class TFromStringException: public TBadCastException {};

template <typename TExc>
concept CException = std::is_base_of_v<NPrivateException::kexception, std::remove_cvref_t<TExc>>;

// Appends one part to an exception's message: text, characters, numbers, or
// anything that can be written to an IOutputStream.
template <CException TExc, typename T>
TExc&& operator<<(TExc&& exc, const T& value) {
    exc.AppendPart(value);
    return std::forward<TExc>(exc);
}

// Puts the location after whatever the constructor wrote first.
template <CException TExc>
TExc&& operator+(const TThrowLocation& location, TExc&& exc) {
    exc.AppendLocation(location);
    return std::forward<TExc>(exc);
}

// Throws from the current source line: kthrow kexception() << "text";
#define kthrow throw TThrowLocation(K_SOURCE_FILE, __LINE__) +

// Throws a kexception with the location and the text.
[[noreturn]] void ThrowWithLocation(const TThrowLocation& location, TStringBuf text);

// The readable name of a mangled type name, with the standard library's
// version namespace removed ("std::__cxx11::basic_string" reads "std::basic_string").
TString DemangledTypeName(const char* mangled);

// "(" + the dynamic type's name + ") " + what(); "(null)" for a null what().
TString FormatException(const std::exception& exc);

// The text of the exception being handled: "(NO EXCEPTION)" outside a handler,
// FormatException for a std::exception, "unknown error" for anything else.
TString CurrentExceptionText();
