// ZqAdapter: an adapter stanza, one network adapter of a machine. Its kind
// (the adapter_type keyword) is its type code: 66 an adapter of no special
// kind (ethernet), 67 a switch adapter, with the kinds of switch adapter 94
// (switch network interface), 144 and 145 (InfiniBand switch and host
// channel adapters), and 95 an aggregate of member adapters.
#pragma once

#include "runtime/config/ConfigContext.h"
#include "runtime/config/ConfigTypes.h"

class ZqAdapter : public ConfigContext {
public:
    // An adapter of the kind that type code names (an adapter of no
    // special kind for a code that names none).
    explicit ZqAdapter(int kind = ConfigType::ADAPTER, const string &name = string());

    int sub_type() const override;
    const char *type_name() const override;
    unsigned keywordScopes() const override { return Scope::A; }

    // True for this adapter's own code, for the codes of the kinds it is a
    // kind of (every adapter is an adapter; 94, 144 and 145 are switch
    // adapters) and for the context code.
    bool isKindOf(int type) const;

    // The interface name: adapter_name, else the stanza name.
    const string &adapterName() const;
    const string &interfaceAddress() const { return stringValue(Kw::INTERFACE_ADDRESS); }
    const string &interfaceNetmask() const { return stringValue(Kw::INTERFACE_NETMASK); }
    const string &interfaceName() const { return stringValue(Kw::INTERFACE_NAME); }
    const string &networkType() const { return stringValue(Kw::NETWORK_TYPE); }
    int64_t networkId() const { return intValue(Kw::NETWORK_ID); }
    // The stanza names of the members of an aggregate adapter.
    const std::vector<string> &memberAdapters() const { return listValue(Kw::MEMBER_ADAPTERS); }

    // The type code of an adapter_type word, 0 for none.
    static int kindOf(const string &word);
    static bool isAdapterType(int type);

protected:
    int insertValue(ZQ_Specification spec, Element *v) override;
};
