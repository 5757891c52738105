/*
 * Sets one process-wide HTTP option by name. SetHttp2Option searches a table that pairs each name
 * with a parser kind and the address of its atomic field in Http2Options. On a match, Store parses
 * the text by that kind and writes the result with one atomic store, so readers on other threads
 * see either the old value or the new one. Names are matched exactly and case-sensitively, and an
 * unknown name returns false and changes nothing.
 */
#include "library/cpp/kiv/http/options.h"

#include "util/datetime/parser.h"
#include "util/string/cast.h"

namespace NKiv::NHttp {
    // constinit makes the build fail if any field default stops being a constant expression.
    constinit THttp2Options Http2Options;

    namespace {
        // The parser each name uses; it also fixes the atomic type that Value points to: ui64 for
        // Duration and Size, i32 for Integer, and bool for Flag.
        enum class EKind { Duration, Size, Integer, Flag };

        struct TOption {
            TStringBuf Name;
            EKind Kind;
            // Untyped: Store casts it back by Kind alone, so each entry's Kind must match the
            // atomic type of the field it points to.
            void* Value;
        };

        // Parses first, so a bad value changes nothing.
        void Store(const TOption& option, TStringBuf value) {
            const char* text = value.data();
            const size_t len = value.size();
            switch (option.Kind) {
                case EKind::Duration:
                    // Durations are stored in microseconds; the ValuesParse test expects "1.5" to
                    // become 1500000.
                    static_cast<std::atomic<ui64>*>(option.Value)->store(ParseDuration(text, len));
                    break;
                case EKind::Size:
                    static_cast<std::atomic<ui64>*>(option.Value)->store(ParseUnsigned(text, len, Max));
                    break;
                case EKind::Integer:
                    static_cast<std::atomic<i32>*>(option.Value)->store(ParseSigned(text, len));
                    break;
                case EKind::Flag:
                    static_cast<std::atomic<bool>*>(option.Value)->store(ParseBool(text, len));
                    break;
            }
        }
    }  // namespace

    bool SetHttp2Option(TStringBuf name, TStringBuf value) {
        THttp2Options& o = Http2Options;
        // Rebuilt on each call from the field addresses, which never move because Http2Options is
        // a single global. The names are distinct, so at most one entry matches.
        const TOption options[] = {
            {"InputDeadline", EKind::Duration, &o.InputDeadline},
            {"OutputDeadline", EKind::Duration, &o.OutputDeadline},
            {"InputBufferSize", EKind::Size, &o.InputBufferSize},
            {"AsioThreads", EKind::Size, &o.AsioThreads},
            {"AsioServerThreads", EKind::Size, &o.AsioServerThreads},
            {"Backlog", EKind::Integer, &o.Backlog},
            {"ServerOutputDeadline", EKind::Duration, &o.ServerOutputDeadline},
            {"LimitRequestsPerConnection", EKind::Integer, &o.LimitRequestsPerConnection},
            {"ConnectTimeout", EKind::Duration, &o.ConnectTimeout},
            {"SymptomSlowConnect", EKind::Duration, &o.SymptomSlowConnect},
            {"KeepInputBufferForCachedConnections", EKind::Flag, &o.KeepInputBufferForCachedConnections},
            {"EnsureSendingCompleteByAck", EKind::Flag, &o.EnsureSendingCompleteByAck},
            {"ServerInputDeadline", EKind::Duration, &o.ServerInputDeadline},
            {"ServerInputDeadlineKeepAliveMax", EKind::Duration, &o.ServerInputDeadlineKeepAliveMax},
            {"ServerInputDeadlineKeepAliveMin", EKind::Duration, &o.ServerInputDeadlineKeepAliveMin},
            {"ServerUseDirectWrite", EKind::Flag, &o.ServerUseDirectWrite},
            {"UseResponseAsErrorMessage", EKind::Flag, &o.UseResponseAsErrorMessage},
            {"FullHeadersAsErrorMessage", EKind::Flag, &o.FullHeadersAsErrorMessage},
            {"ErrorDetailsAsResponseBody", EKind::Flag, &o.ErrorDetailsAsResponseBody},
            {"RedirectionNotError", EKind::Flag, &o.RedirectionNotError},
            {"AnyResponseIsNotError", EKind::Flag, &o.AnyResponseIsNotError},
            {"TcpKeepAlive", EKind::Flag, &o.TcpKeepAlive},
            {"QuickAck", EKind::Flag, &o.QuickAck},
            {"UseAsyncSendRequest", EKind::Flag, &o.UseAsyncSendRequest},
        };
        for (const TOption& option : options) {
            // The length first: most names are told apart without a byte compare.
            if (option.Name.size() == name.size() && option.Name == name) {
                Store(option, value);
                // Reached only when Store did not throw, so true means the value was stored.
                return true;
            }
        }
        // An unknown name, including the empty name or a name in a different case, leaves every
        // option unchanged.
        return false;
    }
}  // namespace NKiv::NHttp
