/*
 * Gives user commands their shared steps: reading the query parameters, judging whether the proved
 * user is an administrator, and closing a reply with that judgement. decodeParms keeps the
 * parameters in parms_, and the destructor frees them.
 */
#include "resmgr/commands/UserCommand.h"

#include <algorithm>

#include "runtime/base/Log.h"
#include "runtime/config/ZqCluster.h"
#include "runtime/config/ZqConfig.h"
#include "runtime/model/QueryParms.h"
#include "runtime/security/CredHalvane.h"
#include "runtime/security/UserIdentity.h"
#include "runtime/stream/ZqStream.h"

bool listed(const std::vector<string> &list, const string &value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

UserCommand::~UserCommand() {
    if (parms_) parms_->deallocate();
}

bool UserCommand::provedAdministrator() {
    const PeerIdentity &who = UserIdentity::current();
    if (!who.isUser()) return false;
    // When CredHalvane is configured its group decides alone, and the cluster's administrator list
    // is not consulted. Otherwise a missing configuration or cluster means no.
    if (CredHalvane::configured()) return CredHalvane::userInSecAdminGroup(who);
    ZqCluster *c = ZqConfig::current() ? ZqConfig::this_cluster : nullptr;
    return c && UserIdentity::isAdministrator(who, c->administrators());
}

int UserCommand::send_ending_integer() {
    // The integer sent is 1 for an administrator and 0 for anyone else; the method's own result
    // says only whether it was sent.
    ElementHolder ending(Element::allocate_int(provedAdministrator() ? 1 : 0));
    Element *const element = ending.get();
    if (!stream_->route(element)) {
        dprintfx(D::ALWAYS, "Cannot send ending integer indicator\n");
        return 0;
    }
    if (!stream_->endofrecord(1)) {
        dprintfx(D::ALWAYS, "Cannot send end of record\n");
        return 0;
    }
    return 1;
}

QueryParms *readQueryParms(ZqStream &s) {
    Element *element = nullptr;
    if (!Element::route_decode(s, element) || !element) return nullptr;
    // This check is what makes the static_cast below valid.
    if (element->sub_type() != ZQ_TYPE_QUERY_PARMS) {
        element->deallocate();
        return nullptr;
    }
    return static_cast<QueryParms *>(element);
}

QueryParms *UserCommand::decodeParms() {
    stream_->decode();
    parms_ = readQueryParms(*stream_);
    return parms_;
}
