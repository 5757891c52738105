/*
 * Keeps the accounts that bound what a host spends on transfers: the cost of a held packet, a byte
 * budget and a stall clock per outgoing transfer, charges on incoming transfers per source and in
 * total, shares of the outgoing total, a bounded record of completed transfer keys, and token
 * buckets for probe replies. TTransferBudget builds these from one set of host bounds and fixes
 * the largest message at construction. Callers check before they change: AdmitOutgoing before
 * OpenOutgoing, MayAdd before Add. The fair-share and eviction structures keep a size-ordered
 * tree, which must be relinked whenever a count changes.
 */
#include "library/cpp/pakrel/v6/transfer_budget.h"

#include <algorithm>
#include <cmath>

#include "library/cpp/pakrel/v6/datagram.h"

namespace NPakrel {
    namespace NCost {
        namespace {
            // A held packet's entry in its transfer's slot map.
            constexpr ui64 Slot = 64;
        }  // namespace

        ui64 HeldPacket(bool wholeBuffer, ui64 dataSize) noexcept {
            // A packet kept in its whole receive buffer costs a full datagram whatever its length;
            // a copied one costs only its data bytes.
            return Slot + RecvBufPrefix + (wholeBuffer ? static_cast<ui64>(MaxDatagramSize) : dataSize);
        }

        ui64 MostHeldPacket() noexcept {
            // The charge MayStartIncoming reserves for the first packet before its size is known.
            return HeldPacket(true, 0);
        }
    }  // namespace NCost

    namespace {
        // The largest message whose packets of `packetSize` bytes all fit
        // `room` at once: whole ones at the class's cost, and a short last
        // one copied.
        ui64 LargestIn(ui64 room, int packetSize) {
            const ui64 size = static_cast<ui64>(packetSize);
            const ui64 whole = NCost::HeldPacket(packetSize == JumboPacketSize, size);
            // The slot and prefix of the short last packet are counted here, so each byte left
            // after the whole packets buys one data byte.
            const ui64 fixed = NCost::IncomingTransfer + NCost::HeldPacket(false, 0);
            // Without this return, the unsigned subtractions below would wrap.
            if (room < fixed) {
                return 0;
            }
            const ui64 packets = (room - fixed) / whole;
            // Example: with fixed already taken, 250 bytes left, whole 100 and size 80 give 2
            // packets and 160 bytes, plus min(79, 50), so 210.
            return packets * size + std::min(size - 1, room - fixed - packets * whole);
        }

        ui64 LargestMessageFor(const NPrivate::THostBounds& bounds) {
            // An incoming transfer is charged against both the per-source and the total bound, so
            // the smaller one decides.
            const ui64 room = std::min(bounds.PerSource, bounds.Total);
            return std::min({LargestIn(room, JumboPacketSize), LargestIn(room, StandardPacketSize),
                             static_cast<ui64>(0x70000000)});
        }
    }  // namespace

    void TSendBudget::Open(ui64 size, const NPrivate::THostBounds& bounds) noexcept {
        const double most = bounds.SendFactor * static_cast<double>(size) + static_cast<double>(bounds.SendAllowance);
        // A double at or beyond 2^64 cannot be cast to ui64, so a budget that large saturates
        // instead.
        Left_ = most >= 1.8e19 ? std::numeric_limits<ui64>::max() : static_cast<ui64>(most);
    }

    bool TSendBudget::Spend(ui64 bytes) noexcept {
        // A refused Spend leaves Left_ unchanged, so the budget never wraps below zero.
        if (bytes > Left_) {
            return false;
        }
        Left_ -= bytes;
        return true;
    }

    void TStallClock::Start(double limit) noexcept {
        Slack_ = limit;
        // The clock starts stopped, with the whole limit as slack; Since_ of -1 stands for
        // stopped, as Run also sets it.
        Since_ = -1;
    }

    void TStallClock::Run(double now, bool running) noexcept {
        // Only a change of state does anything, so repeated calls with the same flag neither
        // restart nor double-charge.
        if (running == Running()) {
            return;
        }
        if (running) {
            Since_ = now;
        } else {
            // Stopping spends the time run; a clock that goes backwards is charged nothing.
            Slack_ -= std::max(0.0, now - Since_);
            Since_ = -1;
        }
    }

    void TStallClock::Progress(double now, ui64 packets, double limit) noexcept {
        if (packets == 0) {
            return;
        }
        // Elapsed time is charged first and the clock restarts from now, so the credit below adds
        // to the slack actually left.
        if (Running()) {
            Slack_ -= std::max(0.0, now - Since_);
            Since_ = now;
        }
        if (Slack_ <= 0) {
            return;  // it ran out: whatever comes late ends it all the same
        }
        // Each packet earns a quarter of the limit, capped at the limit; the outer max keeps slack
        // that is already above the cap. Example: limit 8, slack 3, 2 packets: credit 4, slack
        // becomes 7.
        const double credit = static_cast<double>(packets) * limit / 4;
        Slack_ = std::max(Slack_, std::min(limit, Slack_ + credit));
    }

    double TStallClock::Expiry() const noexcept {
        // A stopped clock never expires.
        return Running() ? Since_ + Slack_ : std::numeric_limits<double>::infinity();
    }

    double TStallClock::Slack(double now) const noexcept {
        return Running() ? Slack_ - std::max(0.0, now - Since_) : Slack_;
    }

    ui64 TIncomingCharges::Of(const TSourceHost& source) const {
        auto it = BySource_.find(source);
        return it == BySource_.end() ? 0 : it->second;
    }

    bool TIncomingCharges::Fits(const TSourceHost& source, ui64 more, const NPrivate::THostBounds& bounds) const {
        return Of(source) + more <= bounds.PerSource && Total_ + more <= bounds.Total;
    }

    void TIncomingCharges::Move(const TSourceHost& source, ui64 from, ui64 to) {
        if (from == to) {
            return;
        }
        auto it = BySource_.try_emplace(source).first;
        // Unsigned wrap-around cancels out as long as the final charge is not negative; a source
        // that falls to zero leaves the map.
        it->second = it->second - from + to;
        if (it->second == 0) {
            BySource_.erase(it);
        }
        Total_ = Total_ - from + to;
    }

    ui64 TOutgoingShares::Of(const TSourceHost& host) const {
        auto it = Holders_.find(host);
        return it == Holders_.end() ? 0 : it->second.Bytes;
    }

    TOutgoingShares::EAdmit TOutgoingShares::Admit(const TUdpAddress& to, ui64 charge, TTransferKey* victim) {
        const TSourceHost host = HostOf(to);
        const ui64 held = Of(host);
        // No host may hold more than PerSource, even when the total has room.
        if (held + charge > Bounds_.PerSource) {
            return EAdmit::No;
        }
        if (Total_ + charge <= Bounds_.Total) {
            return EAdmit::Yes;
        }
        // A host with nothing held yet counts as a holder of its own. Example: Total 900 with two
        // holders and a new one gives a share of 300.
        const ui64 holders = Holders_.size() + (held == 0 ? 1 : 0);
        const ui64 share = Bounds_.Total / holders;
        if (held + charge > share) {
            return EAdmit::No;
        }
        // The largest holder is over its share (the total is full and this
        // host is under it); its youngest transfer that may go, goes.
        for (THostShare* over = BySize_.First(); over && over->Bytes > share; over = BySize_.Next(over)) {
            TOutgoingAccount* youngest = nullptr;
            // Accounts are appended on Open, so the last unpinned one in the list is the most
            // recently opened.
            over->Accounts.ForEach([&youngest](TOutgoingAccount* account) {
                if (!account->Pinned) {
                    youngest = account;
                }
            });
            if (youngest) {
                *victim = youngest->Key;
                // Nothing changes here; the caller must close the victim and ask again.
                return EAdmit::Preempt;
            }
        }
        return EAdmit::No;
    }

    void TOutgoingShares::Open(TOutgoingAccount& account, const TTransferKey& key, ui64 charge) {
        account.Key = key;
        account.Charged = charge;
        THostShare& holder = Holders_[HostOf(key.Address)];
        holder.Accounts.PushBack(&account);
        // Resize relinks the holder in the size tree by its new byte count.
        Resize(holder, holder.Bytes + charge);
        Total_ += charge;
    }

    void TOutgoingShares::Close(TOutgoingAccount& account) {
        auto it = Holders_.find(HostOf(account.Key.Address));
        if (it == Holders_.end()) {
            return;
        }
        static_cast<TIntrusiveListItem<TOutgoingAccount>&>(account).Unlink();
        Total_ -= account.Charged;
        Resize(it->second, it->second.Bytes - account.Charged);
        // Zeroing the charge makes a repeated Close subtract nothing.
        account.Charged = 0;
        if (it->second.Bytes == 0) {
            Holders_.erase(it);
        }
    }

    void TOutgoingShares::Resize(THostShare& holder, ui64 bytes) {
        // The tree is ordered by Bytes, so the holder leaves before its key changes; a holder at
        // zero is kept out.
        static_cast<TRbTreeItem<THostShare, TBySize>&>(holder).UnLink();
        holder.Bytes = bytes;
        if (bytes > 0) {
            BySize_.Insert(&holder);
        }
    }

    const TGUID* TCompletedKeys::Find(const TTransferKey& key) const {
        auto it = Entries_.find(key);
        return it == Entries_.end() ? nullptr : &it->MessageId;
    }

    size_t TCompletedKeys::CountOf(const TSourceHost& host) const {
        auto it = Sources_.find(host);
        return it == Sources_.end() ? 0 : it->second.Count;
    }

    TCompletedKeys::TEntry* TCompletedKeys::Evictable(const TSourceHost& host, double now) {
        const size_t own = CountOf(host);
        // A source at its own cap gives up its oldest entry; entries are appended, so the front is
        // the oldest.
        if (own >= PerSource_) {
            return Sources_.find(host)->second.Entries.Front();
        }
        if (Entries_.size() < Total_) {
            return nullptr;
        }
        TEntry* oldest = Order_.Front();
        // With the total full, the oldest entry overall goes once it is past retention.
        if (oldest && now - oldest->Time >= Retention_) {
            return oldest;
        }
        TSource* most = ByCount_.First();
        // Otherwise the largest source gives one up, but only if it holds at least two more than
        // this one. Example: own 3, most 5, evict; own 4, most 5, none.
        if (most && most->Count > own + 1) {
            return most->Entries.Front();
        }
        return nullptr;
    }

    bool TCompletedKeys::MayAdd(const TTransferKey& key, double now) {
        // A key already recorded is replaced, which always fits.
        if (Entries_.find(key) != Entries_.end()) {
            return true;
        }
        const TSourceHost host = HostOf(key.Address);
        if (CountOf(host) < PerSource_ && Entries_.size() < Total_) {
            return true;
        }
        return Evictable(host, now) != nullptr;
    }

    void TCompletedKeys::Add(const TTransferKey& key, const TGUID& messageId, double now) {
        auto it = Entries_.find(key);
        if (it != Entries_.end()) {
            // Re-adding removes the old entry first, so the key moves to the back with the new
            // time and generation.
            Remove(&*it);
        }
        const TSourceHost host = HostOf(key.Address);
        while (CountOf(host) >= PerSource_ || Entries_.size() >= Total_) {
            TEntry* victim = Evictable(host, now);
            // The loop stops when Evictable finds nothing; MayAdd asks the same question
            // beforehand.
            if (!victim) {
                break;
            }
            Remove(victim);
        }
        TEntry* entry = &*Entries_.EmplaceIfMissing(key, key, messageId, Generation_, now).first;
        Order_.PushBack(entry);
        TSource& source = Sources_[host];
        source.Entries.PushBack(entry);
        Recount(source, source.Count + 1);
    }

    void TCompletedKeys::NextGeneration() {
        Generation_ += 1;
        while (TEntry* oldest = Order_.Front()) {
            // Order_ holds entries in the order added, so generations do not decrease along it.
            // Example: at generation 5, entries of 3 go and entries of 4 stay.
            if (oldest->Generation + 2 > Generation_) {
                break;
            }
            Remove(oldest);
        }
    }

    void TCompletedKeys::Recount(TSource& source, size_t count) {
        // Same pattern as Resize: unlink before the count changes, and keep zero counts out of the
        // tree.
        static_cast<TRbTreeItem<TSource, TByCount>&>(source).UnLink();
        source.Count = count;
        if (count > 0) {
            ByCount_.Insert(&source);
        }
    }

    void TCompletedKeys::Remove(TEntry* entry) {
        auto source = Sources_.find(HostOf(entry->Key.Address));
        Recount(source->second, source->second.Count - 1);
        if (source->second.Count == 0) {
            Sources_.erase(source);
        }
        // The key is copied because erase destroys the entry that holds it.
        const TTransferKey key = entry->Key;
        Entries_.erase(key);  // the entry leaves both lists as it goes
    }

    bool TTokenBucket::Has(double now, double rate, double burst) const noexcept {
        // A nanosecond's slack: the sum below may round past an exact burst.
        return std::max(FullAt_, now) + 1 / rate - now <= burst / rate + 1e-9;
    }

    void TTokenBucket::Take(double now, double rate) noexcept {
        // An idle bucket starts from now, so unused time does not pile up past the burst.
        FullAt_ = std::max(FullAt_, now) + 1 / rate;
    }

    TProbeReplies::TProbeReplies(const NPrivate::THostBounds& bounds) : Bounds_(bounds) {}

    size_t TProbeReplies::MostSources() const noexcept {
        // This is how many sources can have been answered within one refill period: the global
        // burst plus what the global rate allows during that period.
        return static_cast<size_t>(Bounds_.ProbeBurst +
                                   Bounds_.ProbeRate * Bounds_.ProbeBurstPerSource / Bounds_.ProbeRatePerSource) + 1;
    }

    bool TProbeReplies::Take(const TSourceHost& source, double now) {
        // A bucket answered a burst's worth of time ago is full: it goes.
        const double refill = Bounds_.ProbeBurstPerSource / Bounds_.ProbeRatePerSource;
        // Each answer moves its source to the back, so the list is ordered by answer time and the
        // loop can stop at the first recent one.
        while (!ByAnswer_.Empty() && ByAnswer_.Front()->Answered + refill <= now) {
            const TSourceHost full = ByAnswer_.Front()->Host;
            Sources_.erase(full);  // it leaves the list as it goes
        }
        // The global bucket is checked first, and a new source is created only after both checks
        // pass, so a refused probe leaves no state.
        if (!All_.Has(now, Bounds_.ProbeRate, Bounds_.ProbeBurst)) {
            return false;
        }
        auto it = Sources_.find(source);
        if (it != Sources_.end() &&
            !it->second.Bucket.Has(now, Bounds_.ProbeRatePerSource, Bounds_.ProbeBurstPerSource)) {
            return false;
        }
        if (it == Sources_.end()) {
            it = Sources_.try_emplace(source).first;
            it->second.Host = source;
        }
        TSource& kept = it->second;
        All_.Take(now, Bounds_.ProbeRate);
        kept.Bucket.Take(now, Bounds_.ProbeRatePerSource);
        kept.Answered = now;
        static_cast<TIntrusiveListItem<TSource>&>(kept).Unlink();
        ByAnswer_.PushBack(&kept);
        return true;
    }

    TTransferBudget::TTransferBudget(const NPrivate::THostBounds& bounds)
        : Bounds_(bounds)
        , LargestMessage_(LargestMessageFor(bounds))
        , Outgoing_(Bounds_)
        , Completed_(bounds.CompletedPerSource, bounds.CompletedTotal, 2 * bounds.MaxStall)
        , Probes_(Bounds_) {}

    TOutgoingShares::EAdmit TTransferBudget::AdmitOutgoing(const TUdpAddress& to, ui64 size, TTransferKey* victim) {
        // A message larger than this host's own bounds let an incoming transfer hold is refused
        // before any share is counted.
        if (size > LargestMessage_) {
            return TOutgoingShares::EAdmit::No;
        }
        return Outgoing_.Admit(to, NCost::OutgoingTransfer + size, victim);
    }

    void TTransferBudget::OpenOutgoing(TOutgoingAccount& account, const TTransferKey& key, ui64 size, double timeout) {
        account.Send.Open(size, Bounds_);
        account.Clock.Start(StallLimit(timeout));
        Outgoing_.Open(account, key, NCost::OutgoingTransfer + size);
    }

    double TTransferBudget::StallLimit(double timeout) const noexcept {
        // The max keeps clamp's lower bound from exceeding the upper one when MaxStall is below
        // MinStall.
        return std::clamp(Bounds_.StallTimeouts * timeout, Bounds_.MinStall, std::max(Bounds_.MinStall, Bounds_.MaxStall));
    }

    bool TTransferBudget::MayStartIncoming(const TUdpAddress& source) const {
        // A new incoming transfer must have room for its fixed cost and one whole-buffer packet.
        return Incoming_.Fits(HostOf(source), NCost::IncomingTransfer + NCost::MostHeldPacket(), Bounds_);
    }

    bool TTransferBudget::MayRechargeIncoming(const TUdpAddress& source, ui64 from, ui64 to) const {
        // Shrinking a charge is always allowed; growing it needs room only for the difference.
        return to <= from || Incoming_.Fits(HostOf(source), to - from, Bounds_);
    }

    bool TTransferBudget::RechargeIncoming(const TUdpAddress& source, ui64 from, ui64 to) {
        if (!MayRechargeIncoming(source, from, to)) {
            return false;
        }
        Incoming_.Move(HostOf(source), from, to);
        return true;
    }
}  // namespace NPakrel
