// The route index: literal-prefix trie of URI patterns, hash of plain host names, and per
// request scratch kept by each thread.
#include "vx_uri_index.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib_pattern.h"
#include "lib_util.h"
#include "vx_config.h"
#include "vx_list.h"
#include "vx_log.h"
#include "vx_route.h"
#include "vx_uri.h"
#include "vx_uri_group.h"
#include "vx_vhost.h"
#include "vx_vhost_group.h"

namespace
{

constexpr const char *DEFAULT_HOST = "localhost";
// Plain host names up to this length are hashed; longer ones are matched as patterns.
constexpr size_t MAX_HASHED_HOST = 255;

// One URI of an indexed group.
struct UriEntry {
    const Uri *uri;
    const Pattern *pattern;
    int32_t group;    // index into UriIndex::uriGroups
    int32_t position; // in its group's list, from the head
    int32_t score;
    int32_t exact;
    int32_t reach;   // the walk stops before this URI for request URIs shorter than this
    int32_t textId;  // equal for equal pattern texts, so one match result serves them all
    uint32_t runEnd; // the first entry after this one's run of equal texts
};

// A trie node: the URIs whose literal prefix ends here, and the children by next byte.
struct TrieNode {
    uint32_t entryBegin;
    uint32_t entryEnd;
    uint32_t childBegin;
    uint32_t childEnd;
};

struct VhostEntry {
    const Pattern *pattern; // none: the wildcard host (or a name that failed to compile)
    bool wildcard;
    int32_t port;
    int32_t score;
    int32_t exact;
};

// A plain host name of some virtual host group.
struct HostHit {
    int32_t group; // index into UriIndex::vhostGroups
    int32_t port;
    int32_t score;
    int32_t exact;
};

struct VhostGroupInfo {
    uint32_t generalBegin; // entries that are matched as patterns, in vhostEntries
    uint32_t generalEnd;
};

struct UriGroupInfo {
    uint32_t routeBegin; // the routes that use the group, in routeRefs
    uint32_t routeEnd;
};

struct RouteInfo {
    const Route *route;
    int32_t vhostGroup; // -1: none (matches every host)
    int32_t uriGroup;   // -1: none (matches every URI)
};

// A best so far, valid for the lookup whose stamp it carries.
struct UriSlot {
    uint64_t stamp;
    int32_t score;
    int32_t exact;
    int32_t position;
    const Uri *uri;
};

struct VhostSlot {
    uint64_t stamp;
    int32_t matched;
    int32_t score;
    int32_t exact;
};

struct Scratch {
    uint64_t stamp = 0;
    std::vector<UriSlot> uriSlots;
    std::vector<VhostSlot> vhostSlots;
    std::vector<int32_t> touched; // URI groups with a best in this lookup
};

thread_local Scratch scratch;

// The walk's preference: higher score, then higher exact-match number; on a full tie the
// one met first.
bool better(int32_t score, int32_t exact, int32_t position, int32_t bestScore, int32_t bestExact,
            int32_t bestPosition)
{
    if (score != bestScore) {
        return score > bestScore;
    }
    if (exact != bestExact) {
        return exact > bestExact;
    }
    return position < bestPosition;
}

// Looked up by a string_view of the request's host, without building a string.
struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const noexcept
    {
        return std::hash<std::string_view>{}(text);
    }
};

// The trie while it is built; flattened into TrieNode arrays afterwards.
struct BuildNode {
    std::vector<std::pair<unsigned char, uint32_t>> children;
    std::vector<UriEntry> entries;
};

} // namespace

struct UriIndex {
    std::vector<RouteInfo> routes;  // in list order
    std::vector<int32_t> routeRefs; // route indexes, grouped by URI group
    std::vector<int32_t> anyUriRoutes;
    std::vector<UriGroupInfo> uriGroups;
    std::vector<VhostGroupInfo> vhostGroups;
    std::vector<TrieNode> nodes; // nodes[0] is the root
    std::vector<unsigned char> childBytes;
    std::vector<uint32_t> childNodes;
    std::vector<UriEntry> entries; // anchored ones by node, then the floating ones
    uint32_t floatingBegin = 0;    // entries [floatingBegin, end) begin with a star
    std::vector<VhostEntry> vhostEntries;
    std::unordered_map<std::string, std::vector<HostHit>, TextHash, std::equal_to<>>
            hosts; // by lower-case name
};

namespace
{

int32_t indexOf(std::unordered_map<const void *, int32_t> &ids, const void *object)
{
    auto [it, added] = ids.emplace(object, static_cast<int32_t>(ids.size()));
    return it->second;
}

// The literal text before the first star, when the pattern begins with one (anchored).
std::string_view anchoredPrefix(const Pattern *pattern)
{
    if (pattern == nullptr || patternSegmentIsFloating(pattern) != 0) {
        return {};
    }
    return {patternSegmentGetText(pattern), static_cast<size_t>(patternSegmentGetLength(pattern))};
}

void indexVhostGroup(UriIndex *index, const VhostGroup *group, int32_t id)
{
    VhostGroupInfo info{};
    info.generalBegin = static_cast<uint32_t>(index->vhostEntries.size());
    ListElement *cursor = nullptr;
    for (const Vhost *vhost = vhostGroupGetFirstVhost(group, &cursor); vhost != nullptr;
         vhost = vhostGroupGetNextVhost(group, &cursor)) {
        const Pattern *pattern = vhostGetPattern(vhost);
        bool wildcard = vhostGetHostname(vhost) == nullptr;
        // A single anchored segment matches exactly its own text, letters without case.
        if (!wildcard && pattern != nullptr && patternSegmentIsFloating(pattern) == 0 &&
            patternGetNextSegment(pattern) == nullptr &&
            static_cast<size_t>(patternSegmentGetLength(pattern)) <= MAX_HASHED_HOST) {
            std::string key(patternSegmentGetText(pattern),
                            static_cast<size_t>(patternSegmentGetLength(pattern)));
            for (char &c : key) {
                c = asciiLower(c);
            }
            index->hosts[key].push_back(
                    {id, vhostGetPort(vhost), vhostGetScore(vhost), vhostGetExactMatch(vhost)});
            continue;
        }
        index->vhostEntries.push_back({pattern, wildcard, vhostGetPort(vhost), vhostGetScore(vhost),
                                       vhostGetExactMatch(vhost)});
    }
    info.generalEnd = static_cast<uint32_t>(index->vhostEntries.size());
    index->vhostGroups[static_cast<size_t>(id)] = info;
}

void addToTrie(std::vector<BuildNode> &trie, std::string_view prefix, const UriEntry &entry)
{
    uint32_t node = 0;
    for (char ch : prefix) {
        auto byte = static_cast<unsigned char>(ch);
        uint32_t next = 0;
        for (const auto &[b, child] : trie[node].children) {
            if (b == byte) {
                next = child;
                break;
            }
        }
        if (next == 0) {
            next = static_cast<uint32_t>(trie.size());
            trie[node].children.emplace_back(byte, next);
            trie.emplace_back();
        }
        node = next;
    }
    trie[node].entries.push_back(entry);
}

// Equal texts next to each other, so that one match result serves them all.
void sortByText(std::vector<UriEntry> &entries)
{
    std::sort(entries.begin(), entries.end(), [](const UriEntry &a, const UriEntry &b) {
        return a.textId != b.textId ? a.textId < b.textId : a.group < b.group;
    });
}

void markRuns(std::vector<UriEntry> &entries, uint32_t begin, uint32_t end)
{
    uint32_t runEnd = end;
    for (uint32_t i = end; i > begin; --i) {
        UriEntry &e = entries[i - 1];
        if (i < end && entries[i].textId != e.textId) {
            runEnd = i;
        }
        e.runEnd = runEnd;
    }
}

UriIndex *buildIndex(const Config *config)
{
    auto index = std::make_unique<UriIndex>();
    std::unordered_map<const void *, int32_t> vhostIds;
    std::unordered_map<const void *, int32_t> uriIds;
    std::vector<const UriGroup *> uriGroups;
    std::vector<const VhostGroup *> vhostGroups;
    ListElement *cursor = nullptr;
    for (const Route *route = configGetFirstRoute(config, &cursor); route != nullptr;
         route = configGetNextRoute(config, &cursor)) {
        if (routeGetServerGroup(route) == nullptr) {
            VX_DEBUG("vx_uri_index: uriIndexCreate: A route has no server group; routes are "
                     "walked");
            return nullptr;
        }
        RouteInfo info{route, -1, -1};
        if (const VhostGroup *group = routeGetVhostGroup(route)) {
            info.vhostGroup = indexOf(vhostIds, group);
            if (static_cast<size_t>(info.vhostGroup) == vhostGroups.size()) {
                vhostGroups.push_back(group);
            }
        }
        if (const UriGroup *group = routeGetUriGroup(route)) {
            info.uriGroup = indexOf(uriIds, group);
            if (static_cast<size_t>(info.uriGroup) == uriGroups.size()) {
                uriGroups.push_back(group);
            }
        }
        index->routes.push_back(info);
    }

    index->vhostGroups.resize(vhostGroups.size());
    for (size_t i = 0; i < vhostGroups.size(); ++i) {
        indexVhostGroup(index.get(), vhostGroups[i], static_cast<int32_t>(i));
    }
    for (auto &[key, hits] : index->hosts) {
        std::stable_sort(hits.begin(), hits.end(),
                         [](const HostHit &a, const HostHit &b) { return a.group < b.group; });
    }

    // Routes by URI group, each in list order.
    index->uriGroups.resize(uriGroups.size());
    std::vector<std::vector<int32_t>> routesOf(uriGroups.size());
    for (size_t r = 0; r < index->routes.size(); ++r) {
        int32_t group = index->routes[r].uriGroup;
        if (group < 0) {
            index->anyUriRoutes.push_back(static_cast<int32_t>(r));
        } else {
            routesOf[static_cast<size_t>(group)].push_back(static_cast<int32_t>(r));
        }
    }
    for (size_t g = 0; g < routesOf.size(); ++g) {
        index->uriGroups[g].routeBegin = static_cast<uint32_t>(index->routeRefs.size());
        index->routeRefs.insert(index->routeRefs.end(), routesOf[g].begin(), routesOf[g].end());
        index->uriGroups[g].routeEnd = static_cast<uint32_t>(index->routeRefs.size());
    }

    // URIs: anchored ones into the trie under their prefix, the others aside.
    std::vector<BuildNode> trie(1);
    std::vector<UriEntry> floating;
    std::unordered_map<std::string_view, int32_t> textIds;
    for (size_t g = 0; g < uriGroups.size(); ++g) {
        int32_t position = 0;
        int32_t reach = 0;
        ListElement *uriCursor = nullptr;
        for (const Uri *uri = uriGroupGetFirstUri(uriGroups[g], &uriCursor); uri != nullptr;
             uri = uriGroupGetNextUri(uriGroups[g], &uriCursor), ++position) {
            // The walk stops at the first URI whose score exceeds the request URI's length,
            // so a URI is reached only when no URI up to it scores more than that length.
            reach = std::max(reach, uriGetScore(uri));
            const Pattern *pattern = uriGetPattern(uri);
            // A URI without pattern never matches; one scoring 0 never wins.
            if (pattern == nullptr || uriGetScore(uri) <= 0) {
                continue;
            }
            std::string_view name(uriGetName(uri));
            int32_t textId =
                    textIds.emplace(name, static_cast<int32_t>(textIds.size())).first->second;
            UriEntry entry{uri,      pattern,          static_cast<int32_t>(g),
                           position, uriGetScore(uri), uriGetExactMatch(uri),
                           reach,    textId,           0};
            std::string_view prefix = anchoredPrefix(pattern);
            if (prefix.empty()) {
                floating.push_back(entry);
            } else {
                addToTrie(trie, prefix, entry);
            }
        }
    }

    index->nodes.resize(trie.size());
    for (size_t n = 0; n < trie.size(); ++n) {
        BuildNode &node = trie[n];
        sortByText(node.entries);
        std::sort(node.children.begin(), node.children.end());
        TrieNode &flat = index->nodes[n];
        flat.entryBegin = static_cast<uint32_t>(index->entries.size());
        index->entries.insert(index->entries.end(), node.entries.begin(), node.entries.end());
        flat.entryEnd = static_cast<uint32_t>(index->entries.size());
        flat.childBegin = static_cast<uint32_t>(index->childBytes.size());
        for (const auto &[byte, child] : node.children) {
            index->childBytes.push_back(byte);
            index->childNodes.push_back(child);
        }
        flat.childEnd = static_cast<uint32_t>(index->childBytes.size());
        std::vector<UriEntry>().swap(node.entries);
    }
    sortByText(floating);
    index->floatingBegin = static_cast<uint32_t>(index->entries.size());
    index->entries.insert(index->entries.end(), floating.begin(), floating.end());
    // Runs of equal texts never cross a node's range: a run ends at its node's end.
    for (const TrieNode &n : index->nodes) {
        markRuns(index->entries, n.entryBegin, n.entryEnd);
    }
    markRuns(index->entries, index->floatingBegin, static_cast<uint32_t>(index->entries.size()));

    VX_DETAIL("vx_uri_index: uriIndexCreate: Indexed %zu routes, %zu URIs (%zu beginning with a "
              "star) in %zu trie nodes, %zu plain host names",
              index->routes.size(), index->entries.size(), floating.size(), index->nodes.size(),
              index->hosts.size());
    return index.release();
}

// The lookup of one request on one thread.
class Lookup
{
  public:
    Lookup(const UriIndex &index, Scratch &s, const char *host, int port)
        : index_(index), s_(s), host_(host), port_(port)
    {
    }

    // Offers entries [begin, end) of the index for `path` (whole length `whole`).
    void offer(uint32_t begin, uint32_t end, std::string_view path, size_t whole)
    {
        int32_t lastText = -1;
        bool lastMatched = false;
        for (uint32_t i = begin; i < end; ++i) {
            const UriEntry &e = index_.entries[i];
            if (whole < static_cast<size_t>(e.reach)) {
                continue;
            }
            UriSlot &slot = s_.uriSlots[static_cast<size_t>(e.group)];
            bool fresh = slot.stamp != s_.stamp;
            if (!fresh &&
                !better(e.score, e.exact, e.position, slot.score, slot.exact, slot.position)) {
                continue;
            }
            if (e.textId != lastText) {
                lastText = e.textId;
                lastMatched = patternMatchesText(e.pattern, path, false);
            }
            if (!lastMatched) {
                i = e.runEnd - 1; // the same text fails for every group
                continue;
            }
            if (fresh) {
                slot.stamp = s_.stamp;
                s_.touched.push_back(e.group);
            }
            slot.score = e.score;
            slot.exact = e.exact;
            slot.position = e.position;
            slot.uri = e.uri;
        }
    }

    // The virtual host group's best match, computed once per lookup.
    const VhostSlot &vhostMatch(int32_t group)
    {
        VhostSlot &slot = s_.vhostSlots[static_cast<size_t>(group)];
        if (slot.stamp == s_.stamp) {
            return slot;
        }
        int32_t bestScore = 0;
        int32_t bestExact = 0;
        auto consider = [&](int32_t vport, int32_t score, int32_t exact, bool matches) {
            if ((vport == -1 || vport == port_) && matches &&
                (score > bestScore || (score == bestScore && exact > bestExact))) {
                bestScore = score;
                bestExact = exact;
            }
        };
        if (const std::vector<HostHit> *hits = hostHits()) {
            auto first =
                    std::lower_bound(hits->begin(), hits->end(), group,
                                     [](const HostHit &hit, int32_t g) { return hit.group < g; });
            for (auto it = first; it != hits->end() && it->group == group; ++it) {
                consider(it->port, it->score, it->exact, true);
            }
        }
        const VhostGroupInfo &info = index_.vhostGroups[static_cast<size_t>(group)];
        for (uint32_t i = info.generalBegin; i < info.generalEnd; ++i) {
            const VhostEntry &e = index_.vhostEntries[i];
            if (e.port != -1 && e.port != port_) {
                continue;
            }
            consider(e.port, e.score, e.exact,
                     e.wildcard || patternMatchesText(e.pattern, host_, true));
        }
        slot.stamp = s_.stamp;
        slot.matched = bestScore > 0 ? 1 : 0;
        slot.score = bestScore;
        slot.exact = bestExact;
        return slot;
    }

  private:
    // The virtual hosts whose plain name equals the request's host, without regard to case.
    const std::vector<HostHit> *hostHits()
    {
        if (hostLooked_) {
            return hits_;
        }
        hostLooked_ = true;
        size_t length = strlen(host_);
        if (length > MAX_HASHED_HOST || index_.hosts.empty()) {
            return nullptr;
        }
        char lower[MAX_HASHED_HOST] = {};
        for (size_t i = 0; i < length; ++i) {
            lower[i] = asciiLower(host_[i]);
        }
        auto it = index_.hosts.find(std::string_view(lower, length));
        hits_ = it != index_.hosts.end() ? &it->second : nullptr;
        return hits_;
    }

    const UriIndex &index_;
    Scratch &s_;
    const char *host_;
    int port_;
    bool hostLooked_ = false;
    const std::vector<HostHit> *hits_ = nullptr;
};

// Scratch sized for the index; false when memory is short.
bool prepare(Scratch &s, const UriIndex &index)
{
    try {
        if (s.uriSlots.size() < index.uriGroups.size()) {
            s.uriSlots.resize(index.uriGroups.size(), UriSlot{});
            s.touched.reserve(index.uriGroups.size());
        }
        if (s.vhostSlots.size() < index.vhostGroups.size()) {
            s.vhostSlots.resize(index.vhostGroups.size(), VhostSlot{});
        }
    } catch (const std::bad_alloc &) {
        return false;
    }
    s.touched.clear();
    ++s.stamp;
    return true;
}

} // namespace

UriIndex *uriIndexCreate(const Config *config) noexcept
{
    if (config == nullptr) {
        return nullptr;
    }
    try {
        return buildIndex(config);
    } catch (const std::bad_alloc &) {
        VX_ERROR("vx_uri_index: uriIndexCreate: Out of memory; routes are walked");
        return nullptr;
    }
}

int uriIndexDestroy(UriIndex *index) noexcept
{
    delete index;
    return 1;
}

int uriIndexFindRoute(const UriIndex *index, const char *host, int port, const char *uri,
                      UriIndexAnswer *answer) noexcept
{
    if (index == nullptr || uri == nullptr || answer == nullptr || vxLogEnabled(LOG_TRACE)) {
        return 0;
    }
    Scratch &s = scratch;
    if (!prepare(s, *index)) {
        return 0;
    }
    if (host == nullptr) {
        host = DEFAULT_HOST;
    }
    size_t whole = strlen(uri);
    std::string_view path(uri, whole);
    path = path.substr(0, path.find(';'));

    Lookup lookup(*index, s, host, port);
    // Down the trie along the path: every node passed holds URIs whose prefix the path has.
    uint32_t node = 0;
    for (size_t i = 0;; ++i) {
        const TrieNode &n = index->nodes[node];
        lookup.offer(n.entryBegin, n.entryEnd, path, whole);
        if (i == path.size()) {
            break;
        }
        auto byte = static_cast<unsigned char>(path[i]);
        const unsigned char *first = index->childBytes.data() + n.childBegin;
        const unsigned char *last = index->childBytes.data() + n.childEnd;
        const unsigned char *at = std::lower_bound(first, last, byte);
        if (at == last || *at != byte) {
            break;
        }
        node = index->childNodes[static_cast<size_t>(at - index->childBytes.data())];
    }
    lookup.offer(index->floatingBegin, static_cast<uint32_t>(index->entries.size()), path, whole);

    // The routes whose URI group matched, and those without URI group.
    const RouteInfo *winner = nullptr;
    int32_t winnerPosition = 0;
    int32_t highScore = 0;
    int32_t highExact = 0;
    const Uri *winnerUri = nullptr;
    auto consider = [&](int32_t r, int32_t uriScore, int32_t uriExact, const Uri *best) {
        const RouteInfo &route = index->routes[static_cast<size_t>(r)];
        int32_t score = uriScore;
        int32_t exact = uriExact;
        if (route.vhostGroup >= 0) {
            const VhostSlot &v = lookup.vhostMatch(route.vhostGroup);
            if (v.matched == 0) {
                return;
            }
            score += v.score;
            exact += v.exact;
        }
        // The walk keeps its first route unless a later one beats (0, 0).
        bool wins = winner == nullptr
                            ? (score > 0 || (score == 0 && exact > 0))
                            : better(score, exact, r, highScore, highExact, winnerPosition);
        if (wins) {
            winner = &route;
            winnerPosition = r;
            highScore = score;
            highExact = exact;
            winnerUri = best;
        }
    };
    for (int32_t group : s.touched) {
        const UriSlot &slot = s.uriSlots[static_cast<size_t>(group)];
        const UriGroupInfo &info = index->uriGroups[static_cast<size_t>(group)];
        for (uint32_t i = info.routeBegin; i < info.routeEnd; ++i) {
            consider(index->routeRefs[i], slot.score, slot.exact, slot.uri);
        }
    }
    for (int32_t r : index->anyUriRoutes) {
        consider(r, 0, 0, nullptr);
    }

    *answer = UriIndexAnswer{};
    if (winner != nullptr && highScore > 0) {
        answer->route = winner->route;
        answer->score = highScore;
        answer->exact = highExact;
        if (winnerUri != nullptr) {
            answer->affinityCookie = uriGetAffinityCookie(winnerUri);
            answer->affinityURL = uriGetAffinityURL(winnerUri);
        }
    }
    return 1;
}
