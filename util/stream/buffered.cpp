/*
 * Reads the slave in blocks of up to BufLen bytes into a buffer placed right after TImpl in the
 * same allocation, and serves Read, Skip, ReadUntil and Next from a TMemoryInput window over it.
 * When the window is empty, a request for more than half the buffer goes straight to the slave and
 * skips the copy. Refill is the only place the window is pointed at fresh bytes.
 */
#include "util/stream/buffered.h"

#include <cstring>
#include <new>

#include "util/stream/mem.h"

// One allocation: the state and then BufLen bytes of buffer.
class TBufferedInput::TImpl {
public:
    // One raw block holds sizeof(TImpl) + bufLen bytes, with the object built in place at its
    // start; Destroy must be the matching release.
    static TImpl* Create(IInputStream* slave, size_t bufLen) {
        void* mem = ::operator new(sizeof(TImpl) + bufLen);
        return ::new (mem) TImpl(slave, bufLen);
    }
    static void Destroy(TImpl* impl) noexcept {
        impl->~TImpl();
        ::operator delete(impl);
    }

    size_t Read(void* buf, size_t len) {
        if (Window.Exhausted()) {
            // With BufLen 8192, a 5000-byte read on an empty window goes straight to the slave,
            // and a 4096-byte one refills first; either way a short count can come back.
            if (len > BufLen / 2) {
                return Slave->Read(buf, len);
            }
            Refill();
        }
        return Window.Read(buf, len);
    }

    size_t Skip(size_t len) {
        size_t total = 0;
        while (total < len) {
            const size_t left = len - total;
            size_t done;
            // Each round either skips in the slave or through the window; a round that moves
            // nothing means the end, and the loop stops with what it has.
            if (Window.Exhausted() && left > BufLen / 2) {
                done = Slave->Skip(left);
            } else {
                if (Window.Exhausted()) {
                    Refill();
                }
                done = Window.Skip(left);
            }
            if (!done) {
                break;
            }
            total += done;
        }
        return total;
    }

    size_t ReadUntil(TString& out, char delim) {
        out.Assign("", 0);
        size_t total = 0;
        for (;;) {
            if (Window.Exhausted()) {
                // With no buffer, or a slave that returns nothing, the loop ends with the bytes
                // consumed so far.
                if (!BufLen || !Refill()) {
                    break;
                }
            }
            // The window's own read-until, without its virtual calls.
            const char* bytes = Window.Buf();
            const size_t window = Window.Avail();
            const char* hit = static_cast<const char*>(std::memchr(bytes, delim, window));
            // text leaves the delimiter out and consumed takes it in: for a window of "ab\ncd",
            // text is 2, consumed is 3, and "cd" stays in the window.
            const size_t text = hit ? static_cast<size_t>(hit - bytes) : window;
            const size_t consumed = hit ? text + 1 : window;
            if (text) {
                out.append(bytes, text);
            }
            Window.Reset(bytes + consumed, window - consumed);
            total += consumed;
            if (hit) {
                break;
            }
        }
        return total;
    }

    size_t Next(const void** ptr, size_t len) {
        if (Window.Exhausted()) {
            // The pointer lent points into the internal buffer, whose bytes the next Refill
            // overwrites.
            Refill();
        }
        return Window.Next(ptr, len);
    }

    IInputStream* Slave;

private:
    TImpl(IInputStream* slave, size_t bufLen) noexcept : Slave(slave), BufLen(bufLen) {}

    // The buffer starts just past the object, where Create left room for it.
    char* Buf() noexcept { return reinterpret_cast<char*>(this + 1); }

    // Returns the bytes now in the window. A slave that throws leaves it empty.
    size_t Refill() {
        Window.Reset(Buf(), 0);
        const size_t got = BufLen ? Slave->Read(Buf(), BufLen) : 0;
        Window.Reset(Buf(), got);
        return got;
    }

    TMemoryInput Window;
    size_t BufLen;
};

TBufferedInput::TBufferedInput(IInputStream* slave, size_t bufLen) : Impl_(TImpl::Create(slave, bufLen)) {}

TBufferedInput::~TBufferedInput() {
    TImpl::Destroy(Impl_);
}

// Bytes already in the window stay there and are read before anything from the new slave.
void TBufferedInput::Reset(IInputStream* slave) noexcept {
    Impl_->Slave = slave;
}

size_t TBufferedInput::DoRead(void* buf, size_t len) {
    return Impl_->Read(buf, len);
}

size_t TBufferedInput::DoSkip(size_t len) {
    return Impl_->Skip(len);
}

size_t TBufferedInput::DoReadUntil(TString& out, char delim) {
    return Impl_->ReadUntil(out, delim);
}

size_t TBufferedInput::DoNext(const void** ptr, size_t len) {
    return Impl_->Next(ptr, len);
}
