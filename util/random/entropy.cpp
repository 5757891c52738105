/*
 * Builds the process entropy pool and the streams that seed generators from it. CollectFacts
 * writes process and host facts through a zlib compressor into a byte buffer. TEntropyPoolHolder
 * hashes and shuffles those bytes, then cuts them into 64-bit words that key the pool's
 * MT19937-64. TEntropyPoolStream serves that generator's output through a buffer under a spin
 * lock, and TGeneratorSeedSource puts four process-specific bytes in front of it. The
 * Mt*SeedFromStream helpers read 128 words from any such stream into a generator, while the
 * NPrivate cgroup readers supply two of the facts and fall back to system-wide values.
 */
#include "util/random/entropy.h"

#include <cpuid.h>
#include <pthread.h>
#include <sys/sysinfo.h>
#include <sys/time.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "util/digest/city.h"
#include "util/digest/murmur.h"
#include "util/generic/singleton.h"
#include "util/memory/byte_buffer.h"
#include "util/random/random.h"
#include "util/stream/buffer.h"
#include "util/stream/file.h"
#include "util/stream/mem.h"
#include "util/stream/multi.h"
#include "util/stream/zlib.h"
#include "util/string/cast.h"
#include "util/string/strip.h"
#include "util/system/cwd.h"
#include "util/system/cyclecount.h"
#include "util/system/execpath.h"
#include "util/system/hostname.h"
#include "util/system/rusage.h"

namespace {
    // Serves both as the compressor's buffer size and as the pool's read-ahead buffer size.
    constexpr size_t PoolBufLen = 8192;

    template <typename T>
    void WritePod(IOutputStream& out, const T& value) {
        out.Write(&value, sizeof(value));
    }

    // A length (4 bytes, or 0xFFFFFFFF and 8 bytes), then the text.
    void WriteText(IOutputStream& out, const TString& text) {
        // Lengths up to 0xFFFFFFFE fit the 4-byte form, and 0xFFFFFFFF is kept as the marker that
        // an 8-byte length follows. A 5-byte host name is written as a 4-byte 5, then its bytes.
        const ui64 len = text.size();
        if (len <= 0xFFFFFFFEu) {
            WritePod(out, static_cast<ui32>(len));
        } else {
            WritePod(out, ui32(0xFFFFFFFFu));
            WritePod(out, len);
        }
        out.Write(text.data(), text.size());
    }

    bool Exists(const TString& path) noexcept {
        return ::access(path.c_str(), F_OK) == 0;
    }

    TString ReadStripped(const TString& path) {
        TFileInput in(path);
        TString value;
        StripAsciiSpace(in.ReadAll(), value);
        return value;
    }

    double Ratio(i64 quota, i64 period) noexcept {
        // A zero or negative value in either place means no limit and yields 0; for example,
        // 150000 over 100000 gives 1.5.
        return quota > 0 && period > 0 ? static_cast<double>(quota) / static_cast<double>(period) : 0;
    }

    // The first two space-separated fields of `text`; false when it has no space.
    bool FirstTwoFields(TStringBuf text, TStringBuf& first, TStringBuf& second) noexcept {
        const size_t space = text.find(' ');
        if (space == TStringBuf::npos) {
            return false;
        }
        first = text.Head(space);
        const TStringBuf rest = text.Tail(space + 1);
        // With no further space the second field runs to the end, so "250000 100000\n" yields
        // "250000" and "100000\n", and the caller strips the newline.
        second = rest.Head(rest.find(' '));
        return true;
    }

    // cgroup v2: "quota period", where quota may be the word "max".
    double CpuMaxRatio(const TString& path) {
        try {
            TFileInput in(path);
            const TString text = in.ReadAll();
            TStringBuf quota;
            TStringBuf period;
            // A single field such as "100000" has no period, so no limit is reported.
            if (!FirstTwoFields(text, quota, period)) {
                return 0;
            }
            TString fields[2];
            StripAsciiSpace(TString(quota), fields[0]);
            StripAsciiSpace(TString(period), fields[1]);
            // A "max" quota yields 0 here, which sends UsableProcessors on to the version 1 files.
            return Ratio(ParseSigned(fields[0].data(), fields[0].size()),
                         ParseSigned(fields[1].data(), fields[1].size()));
        } catch (const std::exception&) {
            return 0;
        }
    }

    // cgroup v1: the CFS quota and period files; 0 when there is no limit.
    double CfsRatio(const TString& quotaPath, const TString& periodPath) {
        try {
            const TString quotaText = ReadStripped(quotaPath);
            const i64 quota = ParseSigned(quotaText.data(), quotaText.size());
            // A quota of -1 or 0 means no limit, and the period file is then not read at all.
            if (quota <= 0) {
                return 0;
            }
            const TString periodText = ReadStripped(periodPath);
            return Ratio(quota, ParseSigned(periodText.data(), periodText.size()));
        } catch (const std::exception&) {
            return 0;
        }
    }

    // The first and the second field of /proc/self/statm, in bytes.
    void WriteStatm(IOutputStream& out) {
        TFileInput in("/proc/self/statm");
        const TString text = in.ReadAll();
        TStringBuf totalText;
        TStringBuf residentText;
        if (!FirstTwoFields(text, totalText, residentText)) {
            kthrow kexception() << "bad /proc/self/statm";
        }
        // statm counts pages, so both fields are scaled by the page size; resident goes into the
        // pool before total.
        const ui64 page = static_cast<ui64>(::sysconf(_SC_PAGESIZE));
        const ui64 total = ParseUnsigned(totalText.data(), totalText.size(), ~ui64(0));
        const ui64 resident = ParseUnsigned(residentText.data(), residentText.size(), ~ui64(0));
        WritePod(out, resident * page);
        WritePod(out, total * page);
    }

    void WriteBrand(IOutputStream& out) {
        unsigned regs[12] = {};
        // CPUID extended leaves 0x80000002 to 0x80000004 hold the 48-byte brand string; a
        // processor whose extended range stops below them contributes nothing.
        if (static_cast<unsigned>(__get_cpuid_max(0x80000000u, nullptr)) < 0x80000004u) {
            return;
        }
        for (unsigned i = 0; i < 3; ++i) {
            __cpuid(0x80000002u + i, regs[4 * i], regs[4 * i + 1], regs[4 * i + 2], regs[4 * i + 3]);
        }
        const char* brand = reinterpret_cast<const char*>(regs);
        // The brand need not end in a NUL within its 48 bytes, so strnlen bounds the length.
        out.Write(brand, strnlen(brand, sizeof(regs)));
    }

    // Runs one fact; a failing one leaves the pool without it.
    template <typename TFunc>
    void Fact(TFunc&& func) noexcept {
        // Every exception is swallowed, so one unreadable source shifts the bytes after it instead
        // of aborting the pool's construction.
        try {
            func();
        } catch (...) {
        }
    }

    TByteBuffer CollectFacts() {
        TByteBuffer bytes;
        TBufferOutput buffer(bytes);
        {
            TZLibCompress out(TZLibCompressOptions{&buffer, ZLib::ZLib, 6, PoolBufLen, {}});
            WritePod(out, static_cast<i32>(::getpid()));
            WritePod(out, GetCycleCount());
            timeval now{};
            ::gettimeofday(&now, nullptr);
            WritePod(out, static_cast<ui64>(now.tv_sec) * 1000000 + static_cast<ui64>(now.tv_usec));
            WritePod(out, IntHash64(static_cast<ui64>(::pthread_self())));
            WritePod(out, NPrivate::UsableProcessors("/sys/fs/cgroup"));
            WritePod(out, NPrivate::MemoryLimit("/sys/fs/cgroup"));
            Fact([&] { WriteText(out, HostNameInstance()); });
            Fact([&] { WriteText(out, ExecPathInstance().Path); });
            // Heap and stack addresses of the buffer add values that can differ from run to run.
            WritePod(out, reinterpret_cast<uintptr_t>(bytes.Data()));
            WritePod(out, reinterpret_cast<uintptr_t>(&buffer));
            double load[3] = {0, 0, 0};
            // On failure the three averages are zeroed, so the same 24 bytes are still written.
            if (::getloadavg(load, 3) < 0) {
                load[0] = load[1] = load[2] = 0;
            }
            out.Write(load, sizeof(load));
            Fact([&] { WriteStatm(out); });
            Fact([&] {
                const TRusage usage = SelfRusage();
                WritePod(out, usage.MaxRssBytes);
                WritePod(out, usage.MajorPageFaults);
                WritePod(out, usage.UserTimeUs);
                WritePod(out, usage.SystemTimeUs);
            });
            WriteBrand(out);
            Fact([&] {
                const TString cwd = CurrentWorkingDirectory();
                out.Write(cwd.data(), cwd.size());
            });
            out.Finish();
        }
        return bytes;
    }

    // One draw in [0, bound) from the shuffle's generator.
    ui32 Draw(ui64& s, ui32 bound) noexcept {
        // Rejection keeps the draw unbiased, because limit is the largest multiple of bound not
        // above 0xFFFFFFFF. For bound 2, limit is 0xFFFFFFFE, so outputs 0xFFFFFFFE and 0xFFFFFFFF
        // are drawn again. For bound 3, limit is 0xFFFFFFFF and only that one value is redrawn.
        const ui32 limit = 0xFFFFFFFFu - (0xFFFFFFFFu % bound);
        for (;;) {
            // The 64-bit state advances by a multiply and an add. The 32-bit output is an xor of
            // shifted high bits, rotated right by the state's top five bits.
            s = s * 6364136223846793005ULL + 1;
            const ui32 x = static_cast<ui32>((s >> 45) ^ (s >> 27));
            const unsigned rot = static_cast<unsigned>(s >> 59);
            // Masking the left shift with 31 turns a rotation by 0 into a shift by 0 rather than
            // by 32, which C++ leaves undefined for 32-bit values.
            const ui32 r = (x >> rot) | (x << ((32 - rot) & 31));
            if (r < limit) {
                return r % bound;
            }
        }
    }

    struct TEntropyPoolHolder {
        TEntropyPoolHolder() {
            TByteBuffer bytes = CollectFacts();
            char* b = bytes.Data();
            const size_t len = bytes.Size();
            // The hash of everything goes over the zlib header.
            const ui64 hash = CityHash64(b, len);
            TMemoryOutput head(b, len);
            // At most eight bytes are overwritten, and fewer when the compressed data is shorter
            // than the hash.
            head.Write(&hash, len < sizeof(hash) ? len : sizeof(hash));
            if (len >= 2) {
                // The shuffle is seeded from the bytes after the hash was written in. It swaps
                // each position i, from 1 upward, with a position drawn in [0, i], so any byte can
                // end anywhere.
                ui64 s = MurmurHash2(b, len);
                for (size_t i = 1; i < len; ++i) {
                    const size_t r = Draw(s, static_cast<ui32>(i + 1));
                    const char t = b[i];
                    b[i] = b[r];
                    b[r] = t;
                }
            }
            // The key takes whole 8-byte words only: 1003 bytes give 125 words and the last 3
            // bytes are dropped. The extra word keeps the allocation non-empty when fewer than 8
            // bytes were collected, in which case the pool gets no key.
            std::unique_ptr<ui64[]> key(new ui64[len / 8 + 1]);
            std::memcpy(key.get(), b, len / 8 * 8);
            Pool = new TEntropyPoolStream(key.get(), len / 8);
        }

        // Never freed: a thread that seeds its first generator after the
        // at-exit run still finds the pool.
        TEntropyPoolStream* Pool = nullptr;
    };

    class TGeneratorSeedSource: public IInputStream {
    public:
        explicit TGeneratorSeedSource(IInputStream& pool)
            : Seed_(SeedFrom(pool)), Head_(&Seed_, sizeof(Seed_)), Both_(&Head_, &pool) {}

    protected:
        size_t DoRead(void* buf, size_t len) override { return Both_.Read(buf, len); }

    private:
        static ui32 SeedFrom(IInputStream& pool) {
            ui32 value = 0;
            // A forked child starts from a copy of the pool's state, so xoring in the process id
            // makes the first four seed bytes of parent and child differ.
            pool.LoadExact(&value, sizeof(value));
            return IntHash32(value ^ static_cast<ui32>(::getpid()));
        }

        ui32 Seed_;
        TMemoryInput Head_;
        TMultiInput Both_;
    };
}  // namespace

size_t TMersenneInput::DoRead(void* buf, size_t len) {
    char* out = static_cast<char*>(buf);
    // The loop fills the whole request, so a read is never short; each output supplies up to eight
    // bytes in memory order.
    for (size_t left = len; left;) {
        const ui64 value = Gen.GenRand();
        const size_t n = left < sizeof(value) ? left : sizeof(value);
        std::memcpy(out, &value, n);
        out += n;
        left -= n;
    }
    return len;
}

TEntropyPoolStream::TEntropyPoolStream(const ui64* key, size_t len)
    : Buffered_(new TBufferedInput(&Mersenne_, PoolBufLen)) {
    if (len) {
        Mersenne_.Gen.InitByArray(key, len);
    }
    Mersenne_.Gen.Index = TRndGen<ui64>::N;
}

void TEntropyPoolStream::AfterFork() {
    // Only a lock held at fork time needs work; an unlocked pool's buffer is whole and is kept.
    if (Lock_.IsLocked()) {
        // Its holder was caught mid-read: the buffer's window may be half
        // updated. The generator state is whole words either way.
        Buffered_.reset(new TBufferedInput(&Mersenne_, PoolBufLen));
        Lock_.Release();
    }
}

size_t TEntropyPoolStream::DoRead(void* buf, size_t len) {
    // The lock covers the buffered read and any refill from the generator beneath it, so
    // concurrent readers cannot receive the same bytes.
    TSpinLockGuard guard(Lock_);
    return Buffered_->Read(buf, len);
}

size_t TSeedStream::DoRead(void* buf, size_t len) {
    char* out = static_cast<char*>(buf);
    size_t left = len;
    // For 15 bytes this takes one 64-bit output, then one 32-bit output each for the 4, 2 and 1
    // remaining bytes; the 2- and 1-byte pieces keep only the low bits of theirs.
    while (left >= 8) {
        const ui64 value = NextRandom64();
        std::memcpy(out, &value, 8);
        out += 8;
        left -= 8;
    }
    if (left >= 4) {
        const ui32 value = NextRandom32();
        std::memcpy(out, &value, 4);
        out += 4;
        left -= 4;
    }
    if (left >= 2) {
        const ui16 value = static_cast<ui16>(NextRandom32());
        std::memcpy(out, &value, 2);
        out += 2;
        left -= 2;
    }
    if (left) {
        *out = static_cast<char>(NextRandom32());
    }
    return len;
}

TEntropyPoolStream& EntropyPool() {
    return *Singleton<TEntropyPoolHolder, 0>()->Pool;
}

std::unique_ptr<IInputStream> MakeGeneratorSeedSource() {
    return std::make_unique<TGeneratorSeedSource>(EntropyPool());
}

void Mt32SeedFromStream(TRndGen<ui32>& gen, IInputStream& in) {
    ui32 key[128];
    in.LoadExact(key, sizeof(key));
    gen.InitByArray(key, 128);
}

void Mt64SeedFromStream(TRndGen<ui64>& gen, IInputStream& in) {
    ui64 key[128];
    in.LoadExact(key, sizeof(key));
    gen.InitByArray(key, 128);
}

namespace NPrivate {
    ui64 UsableProcessors(const TString& cgroupRoot) {
        double ratio = 0;
        const TString cpuMax = cgroupRoot + "/cpu.max";
        const TString quota = cgroupRoot + "/cpu/cpu.cfs_quota_us";
        const TString period = cgroupRoot + "/cpu/cpu.cfs_period_us";
        // The version 2 file wins; the version 1 files are consulted only when it is missing or
        // gives no positive ratio.
        if (Exists(cpuMax)) {
            ratio = CpuMaxRatio(cpuMax);
        }
        if (ratio <= 0 && Exists(quota) && Exists(period)) {
            ratio = CfsRatio(quota, period);
        }
        if (ratio > 0) {
            // llround rounds halves away from zero, so 2.5 gives 3, while a ratio below 0.5 rounds
            // to 0 and is raised to 1; any positive limit yields at least one processor.
            const long long rounded = std::llround(ratio);
            return rounded > 1 ? static_cast<ui64>(rounded) : 1;
        }
        return static_cast<ui64>(::sysconf(_SC_NPROCESSORS_ONLN));
    }

    ui64 MemoryLimit(const TString& cgroupRoot) {
        try {
            const TString text = ReadStripped(cgroupRoot + "/memory/memory.limit_in_bytes");
            const ui64 limit = ParseUnsigned(text.data(), text.size(), ~ui64(0));
            // Values at or above 2^60 count as no limit and fall through to the system total, as
            // does a missing or unparsable file.
            if (limit < (ui64(1) << 60)) {
                return limit;
            }
        } catch (const std::exception&) {
        }
        struct sysinfo info {};
        ::sysinfo(&info);
        return static_cast<ui64>(info.totalram);
    }
}  // namespace NPrivate
