/*
 * Turns argument words into heap lists of strings or job ids, splits ids into step and job names,
 * and joins or cuts texts. The string and id readers share one scheme: a zeroed array with a spare
 * slot at its end, grown in steps, so that it is terminated at every moment and can be freed
 * halfway through. Ids pass through ConvertToProcId, which refuses job number 0 because that value
 * ends an id array. The splitter then walks the array up to that end and builds two string lists
 * the caller frees.
 */
#include "commands/frame/ListReaders.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "commands/frame/CommandFrame.h"
#include "runtime/base/Log.h"
#include "runtime/config/ZqCluster.h"
#include "runtime/config/ZqMCluster.h"

namespace {
constexpr int kRoom = 128;
constexpr int kGrowth = 32;
constexpr size_t kMaxHost = 255;
constexpr size_t kJoinBuffer = 8192;
constexpr size_t kJoinLimit = 8190;
constexpr const char *kLineSeparator = "\n                      ";

// A null-terminated array of room entries and the null.
template <class T>
T *allocateList(int room) {
    // calloc runs no constructors, so unused PROC_ID slots have proc 0 rather than -1; only
    // cluster == 0 marks the end.
    return static_cast<T *>(std::calloc(static_cast<size_t>(room) + 1, sizeof(T)));
}

// Grows the array by kGrowth entries once count has reached room, zeroing
// the slots after the entries; false (the array as it was) when memory
// ran out.
template <class T>
bool growList(T *&list, int count, int &room) {
    if (count < room) return true;
    // At count 128 and room 128 this allocates 161 slots: 160 entries and the terminator. The
    // memset clears slots 128 to 160, which relies on count being equal to room here, as it is
    // when callers grow before each store.
    T *grown = static_cast<T *>(
        std::realloc(list, (static_cast<size_t>(room) + kGrowth + 1) * sizeof(T)));
    if (!grown) return false;
    std::memset(static_cast<void *>(grown + count), 0, (kGrowth + 1) * sizeof(T));
    list = grown;
    room += kGrowth;
    return true;
}

string stripped(const char *text) {
    // For a text of blanks only, the first loop stops at the terminator, where text equals end,
    // and the result has length 0.
    const char *end = text + std::strlen(text);
    while (*text == ' ' || *text == '\t') ++text;
    while (end > text && (end[-1] == ' ' || end[-1] == '\t')) --end;
    return string(text, static_cast<int>(end - text));
}

bool endsList(const char *element) { return !element || element[0] == '-'; }

char **readList(char ***cursor, bool adjust, int *count) {
    if (count) *count = 0;
    // The end of the arguments gives null, while an option standing first gives an empty list, so
    // callers can tell the two apart.
    if (!**cursor) return nullptr;
    int room = kRoom;
    char **list = allocateList<char *>(room);
    if (!list) return nullptr;
    int n = 0;
    while (!endsList(**cursor)) {
        // Growing comes before the store, so the slot after the last entry is still zero. When
        // memory runs out the entries read so far are returned, and the cursor stays on the word
        // that was not stored.
        if (!growList(list, n, room)) break;
        char *copy = strdup(**cursor);
        if (!copy) break;
        // Only the copy is lower-cased; the argument array keeps its spelling.
        if (adjust) adjustHostName(copy);
        list[n++] = copy;
        ++*cursor;
    }
    if (count) *count = n;
    return list;
}

bool addText(char **list, int &count, const string &text) {
    char *copy = strdup(text.c_str());
    if (!copy) return false;
    list[count++] = copy;
    return true;
}
}  // namespace

void adjustHostName(char *name) {
    for (char *p = name; *p; ++p) *p = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
}

char **GetHosts(char ***cursor, int adjust) { return readList(cursor, adjust != 0, nullptr); }
char **GetHosts2(char ***cursor, int *count) { return readList(cursor, true, count); }
char **GetStrings(char ***cursor) { return readList(cursor, false, nullptr); }
char **GetStrings2(char ***cursor, int *count) { return readList(cursor, false, count); }

void freeStringList(char **list) {
    if (!list) return;
    for (char **p = list; *p; ++p) std::free(*p);
    std::free(list);
}

void freeProcIds(PROC_ID *ids) {
    if (!ids) return;
    // Frees each host up to the entry with job number 0, so the array has to be terminated even
    // when reading stopped early.
    for (PROC_ID *p = ids; p->cluster != 0; ++p) std::free(p->from_host);
    std::free(ids);
}

int ConvertToProcId(const char *text, PROC_ID *id) {
    // host.job or host.job.step: the numbers are the last one or two
    // dot-separated parts, the host is what comes before them.
    auto number = [](const char *from, const char *to, int *out) {
        // At most ten digits are summed, which a 64-bit long holds, and the result is then checked
        // against INT_MAX. Signs fail the digit test, so "-1" is no number.
        if (from == to || to - from > 10) return false;
        long value = 0;
        for (const char *p = from; p < to; ++p) {
            if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
            value = value * 10 + (*p - '0');
        }
        if (value > INT_MAX) return false;
        *out = static_cast<int>(value);
        return true;
    };
    const char *end = text + std::strlen(text);
    const char *last = std::strrchr(text, '.');
    // A dot is required, with at least one character of host before it.
    if (!last || last == text) return 0;
    int a = 0, b = 0;
    if (!number(last + 1, end, &a)) return 0;
    // Walks back to the dot before the last one, or to the start of the text when there is none.
    const char *before = last - 1;
    while (before > text && *before != '.') --before;
    const char *hostEnd = last;
    int job = a, step = -1;
    // In "node.x.12.3" the part before the last is the number 12, so job is 12, step 3 and host
    // "node.x". In "node.x.12" that part is "x", so 12 stays the job, step stays -1 and the host
    // is again "node.x".
    if (*before == '.' && before > text && number(before + 1, last, &b)) {
        job = b;
        step = a;
        hostEnd = before;
    }
    // A stored job number of 0 would end the array early for every function that walks it. Step 0
    // is accepted.
    if (job <= 0) return 0;
    id->cluster = job;
    id->proc = step;
    // The host is a heap copy that passes to the caller; freeProcIds releases it once the id is in
    // an array.
    id->from_host = strndup(text, static_cast<size_t>(hostEnd - text));
    return id->from_host ? 1 : 0;
}

namespace {
int readProcs(char ***cursor, PROC_ID **out, int *count, bool stopAtOption) {
    if (count) *count = 0;
    int room = kRoom;
    PROC_ID *ids = allocateList<PROC_ID>(room);
    if (!ids) {
        *out = nullptr;
        return 0;
    }
    int n = 0;
    for (; **cursor && !(stopAtOption && ***cursor == '-'); ++*cursor) {
        string element(**cursor);
        if (stopAtOption) {
            // Only the form that stops at options cuts an element at '@': "h.5.0@other" is read as
            // "h.5.0".
            const char *at = std::strchr(element.c_str(), '@');
            if (at) element = string(element.c_str(), static_cast<int>(at - element.c_str()));
        }
        PROC_ID id;
        // One refused element drops the whole array. The message shows the word as typed, with any
        // '@' part, and the cursor stays on it.
        if (!ConvertToProcId(element.c_str(), &id)) {
            dprintfx(D::ALWAYS, 12, 8,
                     "%1$s: 7613-232 The format of character string specified \"%2$s\" is not "
                     "valid for a Tarvex job or job step.\n",
                     cmdName, **cursor);
            freeProcIds(ids);
            *out = nullptr;
            return 0;
        }
        if (!growList(ids, n, room)) {
            // This id is not in the array yet, so its host has to be freed separately.
            std::free(id.from_host);
            freeProcIds(ids);
            *out = nullptr;
            return 0;
        }
        ids[n++] = id;
    }
    if (count) *count = n;
    *out = ids;
    return 1;
}

int splitIds(char ***steps, char ***jobs, PROC_ID *ids, int *stepCount, int *jobCount) {
    *steps = nullptr;
    *jobs = nullptr;
    if (stepCount) *stepCount = 0;
    if (jobCount) *jobCount = 0;
    // No ids at all is answered with 0 and two null lists, while ids that are all left out below
    // give 1 and two empty lists.
    if (!ids || ids[0].cluster == 0) return 0;
    int stepRoom = kRoom, jobRoom = kRoom, ns = 0, nj = 0;
    char **s = allocateList<char *>(stepRoom);
    char **j = allocateList<char *>(jobRoom);
    bool ok = s && j;
    for (PROC_ID *p = ids; ok && p->cluster != 0; ++p) {
        // An id without a host, or with one longer than 255 characters, is skipped without failing
        // the call.
        if (p->cluster > 0 && p->from_host && std::strlen(p->from_host) <= kMaxHost) {
            if (p->proc == -1)
                ok = addText(j, nj, string::format("%s.%d", p->from_host, p->cluster));
            else if (p->proc >= 0)
                ok = addText(s, ns,
                             string::format("%s.%d.%d", p->from_host, p->cluster, p->proc));
        }
        // Both lists get room after each id, because addText stores without checking; a slot is
        // thus free before the next pass.
        ok = ok && growList(s, ns, stepRoom) && growList(j, nj, jobRoom);
    }
    if (!ok) {
        freeStringList(s);
        freeStringList(j);
        return 0;
    }
    *steps = s;
    *jobs = j;
    if (stepCount) *stepCount = ns;
    if (jobCount) *jobCount = nj;
    return 1;
}
}  // namespace

int GetProcs(char ***cursor, PROC_ID **out) { return readProcs(cursor, out, nullptr, false); }
int GetProcs2(char ***cursor, PROC_ID **out, int *count) {
    return readProcs(cursor, out, count, true);
}

int CreateSteplistJoblist(char ***steps, char ***jobs, PROC_ID *ids) {
    return splitIds(steps, jobs, ids, nullptr, nullptr);
}

int CreateSteplistJoblist2(char ***steps, char ***jobs, PROC_ID *ids, int *stepCount,
                           int *jobCount) {
    return splitIds(steps, jobs, ids, stepCount, jobCount);
}

void GetClusters(char ***cursor, ZqCluster *cluster, SimpleVector<string> &names) {
    auto add = [&names](const string &name) {
        if (!names.find(name)) names.insert(name);
    };
    for (; !endsList(**cursor); ++*cursor) {
        // Words are compared after stripping, so " all " and " any " count as the reserved words
        // too.
        string word = stripped(**cursor);
        if (word == "any") {
            dprintfx(D::ALWAYS,
                     "The reserved word \"%1$s\" is not a valid value for -X for this command.\n",
                     "any");
            endCommand(1);
        }
        if (!(word == "all")) {
            add(word);
            continue;
        }
        ZqMCluster *multi = cluster ? cluster->getMCluster() : nullptr;
        // Without a multicluster "all" adds nothing, but the cursor still moves past it.
        if (!multi) continue;
        add(multi->name());
        for (const ZqMCluster::Remote &remote : multi->remoteClusters())
            if (remote.usage && remote.usage->usable()) add(remote.cluster->name());
        // The reference is given up only after the last use of multi and its remote clusters.
        multi->rel_ref("GetClusters");
    }
}

char *VectorStringToChar3(const Vector<string> *strings, int oneALine) {
    if (!strings) return nullptr;
    std::string text;
    text.reserve(kJoinBuffer);
    const size_t separator = oneALine ? std::strlen(kLineSeparator) : 0;
    for (int i = 0; i < strings->size(); ++i) {
        const string &s = (*strings)[i];
        // The separator stands between strings, so the first one has no gap to count.
        const size_t gap = i > 0 ? separator : 0;
        // Strings are taken whole or not at all: after 8000 bytes a string of 200 would make 8200,
        // so joining stops there, and later strings are left out even if they would fit.
        if (text.size() + gap + static_cast<size_t>(s.length()) > kJoinLimit) {
            if (Cmd_Debug) {
                dprintfx(D::ALWAYS,
                         "Warning: buffer size of 8192 bytes exceeded. The following string "
                         "will be truncated.\n");
                dprintfx(D::ALWAYS, "%s\n", text.c_str());
            }
            break;
        }
        if (gap) text += kLineSeparator;
        text.append(s.c_str(), static_cast<size_t>(s.length()));
    }
    return strdup(text.c_str());
}

char *truncate_string(char *buf, const char *text, int len) {
    if (!buf) return nullptr;
    if (len < 1 || !text) {
        buf[0] = '\0';
        return nullptr;
    }
    // buf needs len + 1 bytes, as the terminator goes after the copied characters.
    const size_t n = std::min(std::strlen(text), static_cast<size_t>(len));
    std::memcpy(buf, text, n);
    buf[n] = '\0';
    return buf;
}
