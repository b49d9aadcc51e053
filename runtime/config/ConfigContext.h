// ConfigContext: the base of every configuration object (the stanzas and
// the configuration itself). It has a name, the keyword values configured
// for it (a value it was not given is the keyword's default), and the
// configuration count it belongs to, which tells whether it is part of the
// configuration now in force.
//
// Tagged form: the name (ConfigSpec::STANZA_NAME), then every configured
// value under its keyword's specification code, then what the subclass adds
// (encodeParts). A reader takes the values through insert, which checks
// each one as if it had been read from a file.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "runtime/config/ConfigValue.h"
#include "runtime/config/Keyword.h"
#include "runtime/model/Context.h"

class ConfigContext : public Context {
public:
    explicit ConfigContext(const string &name = string());
    ~ConfigContext() override;

    const string &name() const { return name_; }
    void setName(const string &name) { name_ = name; }
    string getMyName() const { return name_; }

    // The Scope bits of the keywords this kind of object holds.
    virtual unsigned keywordScopes() const = 0;

    // The configured value, or the keyword's default.
    const ConfigValue &value(Kw id) const;
    bool isSet(Kw id) const { return values_.count(static_cast<int>(id)) != 0; }
    // Stores v; false (nothing stored) for a keyword outside keywordScopes.
    bool setValue(Kw id, const ConfigValue &v);

    int64_t intValue(Kw id) const { return value(id).number(); }
    bool boolValue(Kw id) const { return value(id).number() != 0; }
    double floatValue(Kw id) const { return value(id).real(); }
    const string &stringValue(Kw id) const { return value(id).text(); }
    const std::vector<string> &listValue(Kw id) const { return value(id).list(); }
    // Limits (hard, soft) and ranges (lower, upper).
    int64_t firstValue(Kw id) const { return value(id).first(); }
    int64_t secondValue(Kw id) const { return value(id).second(); }

    // The configured keywords, in table order.
    std::vector<Kw> setKeywords() const;

    // Membership of the configuration in force: the count is the one of
    // the configuration this object was built for (ZqConfig::global_config_count
    // is raised by every reconfiguration).
    void setConfigCount(int count);
    virtual int isCurrent();

    int encode(ZqStream &s) override;
    Element *fetch(ZQ_Specification spec) override;
    // Stores through insertValue, then deallocates v.
    int insert(ZQ_Specification spec, Element *v) override;

protected:
    // The object's own insert slot: stores what v holds without taking v;
    // a subclass that keeps a context inside v takes a reference on it.
    // 1 on success, 0 when v does not fit the field.
    virtual int insertValue(ZQ_Specification spec, Element *v);
    // Fields after the keyword values (nested objects).
    virtual int encodeParts(ZqStream &) { return 1; }

    // Takes the contexts of an array element whose type codes accept
    // answers true for (a reference each, labelled with label); false, with
    // nothing taken, when v is not such an array.
    static bool takeContexts(Element *v, bool (*accept)(int subType),
                             std::vector<ConfigContext *> &out, const char *label);
    // An array element of the contexts (no references taken: the array's
    // deallocation leaves held contexts alone).
    static Element *contextArray(const std::vector<ConfigContext *> &items);

private:
    string name_;
    std::map<int, ConfigValue> values_;  // by keyword index
    Semaphore configCountLock_{1, 0};
    int configCount_ = 0;
};

// Releases the references of a list of contexts and empties it.
template <class T>
void releaseAll(std::vector<T *> &items, const char *label) {
    for (T *item : items)
        if (item) item->rel_ref(label);
    items.clear();
}
