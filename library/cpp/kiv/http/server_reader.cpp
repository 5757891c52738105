#include "library/cpp/kiv/http/server_reader.h"

namespace NKiv::NHttp {
    TRequestReader::TRequestReader(i32 requestBudget)
        : Parser_(MakeHolder<THttpPushParser>(THttpPushParser::Request)), RequestsLeft_(requestBudget) {
    }

    TRequestReader::EState TRequestReader::Feed(const char* data, size_t len, ui64 now, const TOnRequest& onRequest,
                                                const TMore& more, size_t* used) {
        size_t offset = 0;
        while (true) {
            const bool complete = Parser_->Parse(data + offset, len - offset);
            // Empty lines before a request start no head: the connection is
            // still idle, also once the CR of one that came alone is followed
            // by its LF.
            const bool begun = Parser_->Begun();
            if (begun && !Started_) {
                HeadStart_ = now;
            }
            Started_ = begun;
            if (!complete) {
                return Started_ ? EState::Partial : EState::Idle;
            }
            Parser_->DecodeBody();
            const THttpFraming& framing = Parser_->Framing();
            // A request framed both ways is answered, then the connection goes
            // (a proxy in front may have framed it the other way).
            const bool close = !Parser_->IsKeepAlive() || RequestsLeft_ == 1 ||
                               (framing.HasContentLength() && framing.HasTransferEncoding());
            const ui64 extra = Parser_->ExtraDataSize();
            THolder<THttpPushParser> parser = std::move(Parser_);
            Parser_ = MakeHolder<THttpPushParser>(THttpPushParser::Request);
            Started_ = false;
            ContinueTaken_ = false;
            onRequest(std::move(parser), close);
            if (RequestsLeft_ > 0) {
                --RequestsLeft_;
            }
            if (close) {
                return EState::Closing;
            }
            if (extra == 0) {
                return EState::Idle;
            }
            offset = len - extra;
            if (more && !more()) {
                if (used) {
                    *used = offset;
                }
                return EState::Paused;
            }
        }
    }

    bool TRequestReader::TakeContinue() noexcept {
        if (ContinueTaken_ || !Parser_->HeadComplete() || !Parser_->Expect100Continue()) {
            return false;
        }
        ContinueTaken_ = true;
        return true;
    }

    ui64 TRequestReader::HeadDeadline() const noexcept {
        if (!Started_ || Parser_->HeadComplete()) {
            return ~ui64(0);
        }
        return HeadStart_ + HeadTimeout;
    }
}  // namespace NKiv::NHttp
