/*
 * Routes the cluster data of a job in two forms, tagged and untagged, over one range of codes. The
 * tagged form writes each field under its code, and the reader can store it through insert(); the
 * untagged form depends on order alone. Both find the texts and lists through textField() and
 * listField(), so the tables there fix which code belongs to which member.
 */
#include "runtime/model/ClusterInfo.h"

#include "runtime/model/FieldValue.h"
#include "runtime/model/ModelTypes.h"
#include "runtime/stream/ZqStream.h"

namespace {
// Codes: nine texts, the two numbers, then the four lists.
constexpr int kFirstNumber = ZQ_ClusterInfoFirst + 9;
// With the first code 23001, the texts take 23001 to 23009, the numbers 23010 and 23011, and the
// lists 23012 to 23015.
constexpr int kFirstList = kFirstNumber + 2;

std::vector<string> textsOf(const Vector<string> &list) {
    std::vector<string> out;
    for (int i = 0; i < list.size(); ++i) out.push_back(list[i]);
    return out;
}

void setTexts(Vector<string> &list, const std::vector<string> &texts) {
    list.clear();
    for (const string &text : texts) list.insert(text);
}
}  // namespace

void registerClusterInfoTypes() {
    ContextFactory::add_default_allocator(ZQ_TYPE_CLUSTER_INFO,
                                          []() -> Context * { return new ClusterInfo; });
    register_type_name(ZQ_TYPE_CLUSTER_INFO, "ClusterInfo");
}

string *ClusterInfo::textField(int spec) {
    string *texts[] = {&schedulingCluster,  &submittingCluster,  &sendingCluster,
                       &targetCluster,      &fifthName,          &sixthName,
                       &outboundScheddHost, &originalScheddHost, &submittingUser};
    // Compared before subtracting: a tag read from a peer may be any int.
    if (spec < ZQ_ClusterInfoFirst || spec >= ZQ_ClusterInfoFirst + 9) return nullptr;
    return texts[spec - ZQ_ClusterInfoFirst];
}

// The table order is part of the stream format: 23012 gives requestedClusters, 23015 moreClusters,
// and codes outside the four give null.
Vector<string> *ClusterInfo::listField(int spec) {
    Vector<string> *lists[] = {&requestedClusters, &outboundSchedds, &scheddHistory, &moreClusters};
    if (spec < kFirstList || spec >= kFirstList + 4) return nullptr;
    return lists[spec - kFirstList];
}

int ClusterInfo::encode(ZqStream &s) {
    // The first field that fails ends the record, before routeBody() writes the end tag.
    for (int spec = ZQ_ClusterInfoFirst; spec <= ZQ_ClusterInfoLast; ++spec)
        if (!route_variable(s, ZQ_Specification(spec))) return 0;
    return 1;
}

Element *ClusterInfo::fetch(ZQ_Specification spec) {
    if (string *text = textField(spec)) return fieldElement(*text);
    if (spec == kFirstNumber) return fieldElement(metricRequest);
    if (spec == kFirstNumber + 1) return fieldElement(moved);
    if (Vector<string> *list = listField(spec)) return fieldElement(textsOf(*list));
    return Context::fetch(spec);
}

int ClusterInfo::insert(ZQ_Specification spec, Element *v) {
    if (!v) return 0;
    ElementHolder value(v);
    if (string *text = textField(spec)) return readFieldValue(*v, *text);
    if (spec == kFirstNumber) return readFieldValue(*v, metricRequest);
    if (spec == kFirstNumber + 1) return readFieldValue(*v, moved);
    if (Vector<string> *list = listField(spec)) {
        std::vector<string> texts;
        // Read into a local vector first, so a value that cannot be read leaves the present list
        // as it was.
        if (!readFieldValue(*v, texts)) return 0;
        setTexts(*list, texts);
        return 1;
    }
    // Context::insert() deallocates the element itself, so the holder has to give it up here.
    return Context::insert(spec, value.release());
}

int ClusterInfo::routeFastPath(ZqStream &s) {
    // The bound keeps spec within the nine texts, so textField() cannot return null. With no tags
    // on the stream, both sides must route the same fields in the same order.
    for (int spec = ZQ_ClusterInfoFirst; spec < kFirstNumber; ++spec)
        if (!s.route(*textField(spec))) return 0;
    if (!s.route(metricRequest) || !s.route(moved)) return 0;
    for (int spec = kFirstList; spec <= ZQ_ClusterInfoLast; ++spec) {
        Vector<string> &list = *listField(spec);
        std::vector<string> texts = textsOf(list);
        if (!routeValue(s, texts)) return 0;
        // Lists travel through a copy, so only a decoder has something to write back; an encoder
        // leaves its lists untouched.
        if (s.decoding()) setTexts(list, texts);
    }
    return 1;
}
