#pragma once

// TSegmentedTable: slots indexed by small dense numbers (descriptors, address
// ids) that never move once made. Slot i lives in segment k = floor(log2(i + 1))
// at position i + 1 - 2^k; segment k has 2^k slots and is allocated, zeroed,
// on first use and installed by compare-and-swap, so lookups take no lock.
//
//   TSegmentedTable<THandler*> table;
//   THandler*& slot = table.Slot(fd);

#include <atomic>
#include <bit>
#include <new>

#include "util/system/types.h"

namespace NAsio {
    template <typename TSlot>
    class TSegmentedTable {
    public:
        TSegmentedTable() noexcept = default;
        TSegmentedTable(const TSegmentedTable&) = delete;
        TSegmentedTable& operator=(const TSegmentedTable&) = delete;
        ~TSegmentedTable() {
            for (auto& segment : Segments_) {
                delete[] segment.load(std::memory_order_relaxed);
            }
        }

        // The slot of `index`, made on first use; throws std::bad_alloc.
        TSlot& Slot(ui64 index) {
            const ui64 n = index + 1;
            const int k = std::bit_width(n) - 1;
            TSlot* segment = Segments_[k].load(std::memory_order_acquire);
            if (!segment) {
                TSlot* fresh = new TSlot[ui64(1) << k]();
                if (Segments_[k].compare_exchange_strong(segment, fresh, std::memory_order_acq_rel)) {
                    segment = fresh;
                } else {
                    delete[] fresh;
                }
            }
            return segment[n - (ui64(1) << k)];
        }

        // The slot of `index` when its segment exists, else null.
        TSlot* Find(ui64 index) const noexcept {
            const ui64 n = index + 1;
            const int k = std::bit_width(n) - 1;
            TSlot* segment = Segments_[k].load(std::memory_order_acquire);
            return segment ? &segment[n - (ui64(1) << k)] : nullptr;
        }

        // Calls `func` on every slot of every allocated segment.
        template <typename TFunc>
        void ForEach(TFunc&& func) {
            for (int k = 0; k < 64; ++k) {
                TSlot* segment = Segments_[k].load(std::memory_order_acquire);
                for (ui64 i = 0; segment && i < (ui64(1) << k); ++i) {
                    func(segment[i]);
                }
            }
        }

    private:
        std::atomic<TSlot*> Segments_[64] = {};
    };
}  // namespace NAsio
