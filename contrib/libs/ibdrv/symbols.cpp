/*
 * Opens the verbs library at run time and fills a table with its entry points. BuildSymbols tries
 * the candidate paths in order and keeps the first that loads. It records the loader's message for
 * each path that fails, for the thrown error, then looks up every name in IBDRV_ENTRY_POINTS. The
 * process-wide table lives in a priority-100 singleton, and its constructor reads the test
 * override when one is set and the default list otherwise.
 */
#include "contrib/libs/ibdrv/symbols.h"

#include <exception>

#include "util/generic/exception.h"
#include "util/generic/singleton.h"
#include "util/system/fatal.h"

namespace NIbDrv {
    namespace {
        // Stays null until SetCandidatesForTests runs. It is read only when the singleton is
        // constructed, so a change made after a table exists has no effect on it.
        TVector<TString>* CandidatesOverride = nullptr;

        struct TVerbsTable {
            TVerbsTable()
                : Symbols(BuildSymbols(CandidatesOverride ? *CandidatesOverride : VerbsLibraryCandidates())) {}

            THolder<TSymbols> Symbols;
        };
    }  // namespace

    const TVector<TString>& VerbsLibraryCandidates() {
        static const TVector<TString> paths{"/usr/lib/libibverbs.so", "libibverbs.so", "libibverbs.so.1"};
        return paths;
    }

    THolder<TSymbols> BuildSymbols(const TVector<TString>& paths) {
        auto symbols = MakeHolder<TSymbols>();
        TVector<TString> reasons;
        bool opened = false;
        // Each failed path adds exactly one reason, so reasons[i] pairs with paths[i] in the
        // message. The break stops at the first library that opens.
        for (const TString& path : paths) {
            try {
                symbols->Library = OpenDynamicLibrary(path);
                opened = true;
                break;
            } catch (const std::exception& exc) {
                reasons.push_back(exc.what());
            }
        }
        if (!opened) {
            if (paths.size() != reasons.size()) {
                FailAndAbort("contrib/libs/ibdrv/symbols", 32, "TSymbols", "paths.size() == catchedExceptions.size()",
                             " ");
            }
            // With two failing paths, the message is this header followed by two lines of the form
            // "Path: <path> Reason: <loader text>".
            TString message = "Cannot open any shared library. Reasons:\n";
            for (size_t i = 0; i < paths.size(); ++i) {
                message += "Path: ";
                message += paths[i];
                message += " Reason: ";
                message += reasons[i];
                message += "\n";
            }
            ThrowWithLocation(TThrowLocation{"contrib/libs/ibdrv/symbols", 41}, message);
        }
// A name the library lacks comes back null and stays null here. The wrappers throw only when it is
// called, so a library with some entry points missing still loads.
#define IBDRV_LOOKUP(name) \
    symbols->name = reinterpret_cast<decltype(symbols->name)>(symbols->Library.FindSymbol(#name));
        IBDRV_ENTRY_POINTS(IBDRV_LOOKUP)
#undef IBDRV_LOOKUP
        return symbols;
    }

    void NPrivate::SetCandidatesForTests(const TVector<TString>& paths) {
        if (!CandidatesOverride) {
            CandidatesOverride = new TVector<TString>();  // kept for the rest of the process
        }
        *CandidatesOverride = paths;
    }

    TSymbols& SymbolsInstance() {
        return *Singleton<TVerbsTable, 100>()->Symbols;
    }
}  // namespace NIbDrv
