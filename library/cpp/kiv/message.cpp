#include "library/cpp/kiv/message.h"

#include <new>

#include "util/system/deadline_clock.h"

namespace NKiv {
    namespace {
        // Built at load into static storage and never destroyed, so that a late
        // answer during exit, after the at-exit registry has run, still reads
        // live objects. An empty list and four short texts: nothing worth freeing.
        template <typename T>
        class TImmortal {
        public:
            template <typename... TArgs>
            explicit TImmortal(TArgs&&... args) {
                ::new (static_cast<void*>(Storage_)) T(std::forward<TArgs>(args)...);
            }
            TImmortal(const TImmortal&) = delete;
            TImmortal& operator=(const TImmortal&) = delete;

            const T& Get() const noexcept { return *std::launder(reinterpret_cast<const T*>(Storage_)); }

        private:
            alignas(T) unsigned char Storage_[sizeof(T)];
        };

        const TImmortal<THttpHeaderList>& EmptyHeaders() {
            static const TImmortal<THttpHeaderList> headers;
            return headers;
        }

        const TImmortal<TString>& Text(int which) {
            static const TImmortal<TString> texts[] = {
                TImmortal<TString>("service status: failed"),
                TImmortal<TString>("canceled"),
                TImmortal<TString>("empty reply"),
                TImmortal<TString>("answer too large"),
            };
            return texts[which];
        }

        // Make them at load, before any thread can race for them.
        [[maybe_unused]] const bool MadeAtLoad = (EmptyHeaders(), Text(0), true);
    }  // namespace

    const THttpHeaderList& EmptyHeadersInstance() noexcept {
        return EmptyHeaders().Get();
    }

    const TString& ServiceFailedText() noexcept {
        return Text(0).Get();
    }

    const TString& CanceledText() noexcept {
        return Text(1).Get();
    }

    const TString& EmptyReplyText() noexcept {
        return Text(2).Get();
    }

    const TString& AnswerTooLargeText() noexcept {
        return Text(3).Get();
    }

    ui64 NowMicroSeconds() noexcept {
        return DeadlineClockNow();
    }
}  // namespace NKiv
