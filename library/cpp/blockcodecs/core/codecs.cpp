/*
 * Implements the process-wide codec registry behind RegisterCodec, RegisterAlias, CodecByName and
 * ListCodecNames, along with TNullCodec and the decoded-size guard. One lazily made TCodecRegistry
 * owns every registered codec and maps name views to codec pointers. Keys view either a codec's
 * own CodecName or an alias copy kept in a deque, so every key outlives its map entry. No locks
 * are taken here; lookups rely on registration having finished first.
 */
#include "library/cpp/blockcodecs/core/codecs.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <limits>

#include "util/generic/hash.h"
#include "util/generic/singleton.h"
#include "util/generic/string.h"

namespace NBlockCodecs {
    namespace {
        constexpr TStringBuf CodecsSource = "library/cpp/blockcodecs/core/codecs";

        class TCodecRegistry {
        public:
            // "null" is present even when no codec family is linked, and it points at a member,
            // not an owned holder.
            TCodecRegistry() { ByName_[TStringBuf("null")] = &Null_; }

            ~TCodecRegistry() {
                // The map, whose keys view codec names, is emptied before the codecs owning those
                // names are destroyed, newest first.
                ByName_.clear();
                while (!Codecs_.empty()) {
                    Codecs_.pop_back();
                }
            }

            void Add(THolder<ICodec> codec) {
                Codecs_.push_back(std::move(codec));
                const ICodec* added = Codecs_.back().get();
                // A name seen before is overwritten in the map, while the older codec stays owned
                // in Codecs_.
                ByName_[added->CodecName()] = added;
            }

            void AddAlias(TStringBuf alias, TStringBuf target) {
                // Find runs first so that a missing target throws before Aliases_ or the map
                // change.
                const ICodec* codec = Find(target);
                Aliases_.emplace_back(alias);
                ByName_[TStringBuf(Aliases_.back())] = codec;
            }

            const ICodec* Find(TStringBuf name) const {
                const auto it = ByName_.find(name);
                if (it == ByName_.end()) {
                    // The text starts with the location, e.g.
                    // "library/cpp/blockcodecs/core/codecs:34: can not found ZLIB codec".
                    throw TThrowLocation{CodecsSource, 34} + TNotFound() << "can not found " << name << " codec";
                }
                return it->second;
            }

            TVector<TStringBuf> Names() const {
                TVector<TStringBuf> names;
                names.reserve(ByName_.size());
                for (const auto& entry : ByName_) {
                    names.push_back(entry.first);
                }
                // Hash order is arbitrary; sorting by bytes makes the list repeatable.
                std::sort(names.begin(), names.end());
                return names;
            }

            ui64 MaxDecompressedLength() const noexcept { return MaxDecompressedLength_; }

        private:
            // Alias keys view these copies; a deque never moves its strings.
            std::deque<TString> Aliases_;
            TNullCodec Null_;
            TVector<THolder<ICodec>> Codecs_;
            THashMap<TStringBuf, const ICodec*> ByName_;
            // The maximum ui64 makes CheckedDecodedSize refuse nothing, and nothing in this file
            // lowers it.
            ui64 MaxDecompressedLength_ = std::numeric_limits<ui64>::max();
        };

        TCodecRegistry& CodecRegistry() {
            // The registry is created on first use, so codec registration from other units' static
            // initializers finds it regardless of initialization order.
            return *Singleton<TCodecRegistry>();
        }
    }  // namespace

    ui64 TNullCodec::Encode(const TStringBuf& in, void* out) const {
        // memcpy with a null pointer is undefined even for zero bytes, and an empty TStringBuf may
        // hold one.
        if (!in.empty()) {
            std::memcpy(out, in.data(), in.size());
        }
        return in.size();
    }

    ui64 TNullCodec::Decode(const TStringBuf& block, void* out) const {
        // A null block is the data itself, so decoding is the same copy as encoding.
        return Encode(block, out);
    }

    ui64 ICodec::CheckedDecodedSize(const TStringBuf& block) const {
        const ui64 size = DecodedSize(block);
        if (size > CodecRegistry().MaxDecompressedLength()) {
            throw TThrowLocation{CodecsSource, 112} + kexception()
                << "Attempt to decompress the block that is larger than maximum possible decompressed length, "
                   "see CODECS-8344 for details. ";
        }
        return size;
    }

    void RegisterCodec(THolder<ICodec> codec) {
        CodecRegistry().Add(std::move(codec));
    }

    void RegisterAlias(TStringBuf alias, TStringBuf target) {
        CodecRegistry().AddAlias(alias, target);
    }

    const ICodec* CodecByName(TStringBuf name) {
        return CodecRegistry().Find(name);
    }

    TVector<TStringBuf> ListCodecNames() {
        return CodecRegistry().Names();
    }
}  // namespace NBlockCodecs
