#pragma once

// TBufferOutput: appends every write to a TByteBuffer the caller owns.
//
//   TByteBuffer buf;
//   TBufferOutput out(buf);
//   out.Write(data, len);             // buf.Size() == len

#include <cstddef>

#include "util/memory/byte_buffer.h"
#include "util/stream/output.h"

class TBufferOutput: public IZeroCopyOutput {
public:
    class TImpl {
    public:
        explicit TImpl(TByteBuffer& buf) noexcept : Data_(&buf) {}
        virtual ~TImpl() = default;

        TByteBuffer* Data_;
    };

    explicit TBufferOutput(TByteBuffer& buf);
    ~TBufferOutput() override;

    TByteBuffer& Buffer() const noexcept { return *Impl_->Data_; }

protected:
    void DoWrite(const void* buf, size_t len) override;
    void DoWriteChar(char ch) override;
    // Lends the buffer's spare capacity (growing it when there is none) and
    // counts it as written; unfilled bytes must be given back with Undo.
    size_t DoNext(void** ptr) override;
    // Giving back more than the buffer holds is fatal.
    void DoUndo(size_t len) override;

private:
    TImpl* Impl_;
};
