/*
 * Picks, between stack items that must survive, the chain of intermediate items whose links score
 * best, and marks all other items between them invalid. RealizeOptimalLinkChains walks the items
 * from the end and pairs each kept, valid item with the previous one it found.
 * RealizeOptimalLinkChain scores the forward and backward paths with EvaluateLinks, invalidates
 * everything in between, then revives the items along the better path. EvaluateLinks caches each
 * link's score in Quality and the winning link in Chosen, which the revival then follows.
 */
#include "zunExcept/inspect/zunStackTraceWalk.h"

#include <algorithm>

#include "zunExcept/inspect/zunMapFile.h"

namespace zun::stacktrace {

// ---- phase 4: chains -------------------------------------------------------------------------------------

bool HasLines(int module, void* address) {
    // A return address is looked up one byte back, so it maps to the call's line; only modules
    // with a map have lines.
    TRegistries& r = Reg();
    if (module < 0 || !r.modules[module].mapFile)
        return false;
    return r.modules[module].mapFile->FindLine(reinterpret_cast<char*>(address) - 1) > 0;
}

// Scores the best way from item from to item to, following links in the direction of to (dir 1
// forward, 0 backward) and only to valid items between from (excluded) and to (included). A
// Quality of zero means not yet scored; computed scores stay in the link, and Chosen records the
// winner.
int64_t EvaluateLinks(TWalk& w, bool allFuncs, int from, int to, int depth) {
    if (w.Aborted())
        return QNone;
    const int dir = to > from ? 1 : 0;
    TLinkList& list = w.items[from].Links[dir];
    int64_t best = QNone;
    int chosen = -1;
    for (size_t k = 0; k < list.Items.size(); ++k) {
        TStackLink& l = list.Items[k];
        if (l.Link < 0 || (dir == 1 ? (l.Link > to || l.Link <= from) : (l.Link < to || l.Link >= from)) ||
            w.items[l.Link].Invalid)
            continue;
        if (l.Quality == 0) {
            int64_t q;
            if (l.Link == to)
                q = l.Func >= 0 ? QReachFunc : QReachNoFunc;
            else if (depth > 4096)
                q = QNone;
            else
                q = EvaluateLinks(w, allFuncs && l.Func >= 0, l.Link, to, depth + 1);
            int e;
            if (l.Func < 0) {
                // A link without a function clears the all-functions flag carried up from the rest
                // of the chain.
                q &= ~QAllFuncs;
                e = 0;
            } else {
                // The link adds 1 << e, where e is 28 for an all-function chain or 14 otherwise,
                // plus 14 if approved, plus 9, 6 or 3 for lines at both ends, at the source only,
                // or not at the source. Example: an approved link with lines at both ends gives e
                // = 28+14+9 = 51.
                e = allFuncs ? 28 : ((q & QAllFuncs) ? 28 : 14);
                if (FunctionApproved(l.Func))
                    e += 14;
            }
            const TInternalStackItem& a = w.items[from];
            const TInternalStackItem& b = w.items[l.Link];
            TRegistries& r = Reg();
            if (a.Module >= 0 && b.Module >= 0 && r.modules[a.Module].mapFile) {
                const bool here = HasLines(a.Module, a.AfterInstr);
                const bool there = HasLines(b.Module, b.AfterInstr);
                e += here && there ? 9 : here ? 6 : 3;
            }
            q += int64_t(1) << e;
            l.Quality = q;
        }
        if (l.Quality > best) {
            best = l.Quality;
            chosen = static_cast<int>(k);
        }
    }
    list.Chosen = chosen;
    return best;
}

// Nothing lies between a and b when they differ by less than 2. When a is below 0 there is no
// start item, so only the backward path from b counts. The backward score is skipped when the
// forward one carries QStopBackward.
void RealizeOptimalLinkChain(TWalk& w, int a, int b) {
    if (b - a < 2)
        return;
    const int64_t forward = a < 0 ? 0 : EvaluateLinks(w, true, a, b, 0);
    const int64_t backward = (forward & QStopBackward) ? 0 : EvaluateLinks(w, true, b, a, 0);
    for (int k = a + 1; k < b; ++k)
        w.items[k].Invalid = true;
    // Ties go to the backward path. Each walk revives the items reached through Chosen links and
    // stops on leaving (a, b) or on running out of steps.
    if (forward > backward && a >= 0) {
        for (int at = a, steps = 0; at >= 0 && at < b && steps < b - a; ++steps) {
            const TLinkList& l = w.items[at].Links[1];
            if (l.Chosen < 0)
                break;
            at = l.Items[l.Chosen].Link;
            if (at <= a || at >= b)
                break;
            w.items[at].Invalid = false;
        }
    } else {
        for (int at = b, steps = 0; at > a && steps <= b - a; ++steps) {
            const TLinkList& l = w.items[at].Links[0];
            if (l.Chosen < 0)
                break;
            at = l.Items[l.Chosen].Link;
            if (at <= a || at >= b)
                break;
            w.items[at].Invalid = false;
        }
    }
}

void RealizeOptimalLinkChains(TWalk& w) {
    const int n = static_cast<int>(w.items.size());
    int b = -1;
    for (int i = n - 1; i >= 0; --i) {
        if (w.Aborted())
            return;
        if (!w.items[i].DontKill || w.items[i].Invalid)
            continue;
        // Items between this kept item and the one found before it, nearer the end, get their
        // chain; after the loop the last kept item found is joined to a missing start.
        if (b >= 0)
            RealizeOptimalLinkChain(w, i, b);
        b = i;
        // Progress runs from 650 towards 1000: with 100 items, i = 50 reports 650 + 350*50/100 =
        // 825.
        w.Progress(650 + static_cast<int>(350ll * (n - i) / std::max(n, 1)));
    }
    if (b >= 0)
        RealizeOptimalLinkChain(w, -1, b);
}

}  // namespace zun::stacktrace
