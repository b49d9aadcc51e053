// Credential: a user's identity from the system's user database (name,
// user id, primary group, supplementary groups, home directory) and the
// operations that make the calling process take it on.
//
// Every operation answers 0 on success and a nonzero value on failure, with
// the reason in errorMsg(). Groups are always set before the user id, and
// an identity call that fails ends the attempt: nothing goes on as root
// after a failure. A credential without a resolved user (ids of -1) is
// refused by every operation, since -1 would leave an id unchanged.
//
// A credential is also the routed identity of a job's owner: a reference-
// counted context whose tagged and untagged forms carry the user name, the
// user and group ids, the supplementary groups, the home directory and the
// flag word. What a peer sends is a claim, not an identity: a decoded
// credential is unresolved, so it switches nothing until its holder looks
// the user up in this machine's user database (getCredentials(userName())),
// whose ids then stand. isPrivileged answers for a claimed root id as well,
// so a job that claims root is refused before anyone resolves it.
#pragma once

#include <sys/types.h>

#include <vector>

#include "runtime/base/String.h"
#include "runtime/model/Context.h"

inline constexpr int ZQ_TYPE_CREDENTIAL = 51;

inline constexpr ZQ_Specification ZQ_CredentialUserName = ZQ_Specification(37001);
inline constexpr ZQ_Specification ZQ_CredentialUid = ZQ_Specification(37002);
inline constexpr ZQ_Specification ZQ_CredentialGid = ZQ_Specification(37003);
inline constexpr ZQ_Specification ZQ_CredentialGroups = ZQ_Specification(37004);
inline constexpr ZQ_Specification ZQ_CredentialHomeDir = ZQ_Specification(37005);
inline constexpr ZQ_Specification ZQ_CredentialFlags = ZQ_Specification(37006);

class Credential : public Context {
  public:
    // setLimitCredentials answers these when the system keeps no limits for
    // the user, so the unlimited defaults stand.
    static constexpr int LIMITS_NO_FILE = 25;
    static constexpr int LIMITS_NO_ENTRY = 26;
    static constexpr const char *kLimitsFile = "/etc/security/limits.conf";

    // Bound on the supplementary groups a decoded credential may carry.
    static constexpr int kMaxGroups = 65536;

    Credential() = default;
    ~Credential() override = default;
    // Takes the identity of other (the reference count stays this one's).
    Credential &operator=(const Credential &other);
    // The same identity, as resolved (or claimed) and routed: user name,
    // ids, groups, home directory and flag word.
    bool sameIdentity(const Credential &other) const;

    int sub_type() const override { return ZQ_TYPE_CREDENTIAL; }
    const char *type_name() const override { return "Credential"; }

    // Fills the credential for userName: 0, or 1 when the user is unknown
    // (or the database cannot be read).
    int getCredentials(const string &userName);

    const string &userName() const { return userName_; }
    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; }
    const std::vector<gid_t> &groups() const { return groups_; }
    const string &homeDir() const { return homeDir_; }
    bool resolved() const { return resolved_; }
    // The user is root, resolved or claimed.
    bool isPrivileged() const { return uid_ == 0; }
    // A word of the holder's own (security mechanism marks); it travels.
    int flags() const { return flags_; }
    void setFlags(int flags) { flags_ = flags; }
    const string &errorMsg() const { return errorMsg_; }

    // The effective user id becomes the user's (real and saved ids stay).
    int setUserEuid();
    // Real and effective group ids become the user's primary group.
    int setUserRgidEgid();
    // The supplementary groups become the user's.
    int setGroups();
    // Real and effective user ids become the user's.
    int setUserRuidEuid();
    // The whole identity for good: supplementary groups, then real,
    // effective and saved group ids, then the user ids; checked afterwards,
    // including that root cannot be taken back. options is the caller's
    // option word (the identity is set whole whatever it holds). A failure
    // can leave the process half switched (groups set, uid still root): the
    // caller, a child about to run the user's program, must exit then.
    int setProcessCredentials(int options);
    // Applies the user's limits from the system limits file (lines
    // "domain type item value", domain a user name, @group or *): 0 when
    // limits were applied, LIMITS_NO_FILE or LIMITS_NO_ENTRY when there are
    // none for the user, -1 on failure.
    int setLimitCredentials(const char *limitsFile = kLimitsFile);

    // The starter's checks and set-ups of a job's user (CredentialUnix.cpp),
    // in their plain Unix sense: this system delegates no credentials.
    // verifyUid resolves the claimed user by name on this machine (the
    // local ids then stand) and refuses root; verifyGid wants the user's
    // primary group known here. authorized, setCredentials and
    // removeCredentials have nothing to check, set or remove; mailMsg and
    // getSupplimentalMsg give the (empty) texts a mechanism would add.
    int verifyUid();
    int verifyGid();
    int authorized(string &extra);
    int setCredentials();
    int removeCredentials();
    void mailMsg(string &text) const;
    void getSupplimentalMsg(string &text) const;

    // The delegated credentials a submit client exports after its job
    // ([int length][opaque bytes], a record of their own, at most
    // kMaxExportedCreds). This system has no delegation: 0 when none are
    // offered; negative when some are (they are read and dropped) or the
    // exchange fails.
    static constexpr int kMaxExportedCreds = 64 * 1024;
    int receiveExportedCreds(ZqStream &s);
    // Takes the identity of the HALVANE mechanism's context token on the
    // stream: 0 when taken; nonzero, the credential unchanged, when the
    // stream carries none (always here: the mechanism is not available).
    int getHalvaneIdentity(ZqStream &s);

    // The routed form.
    int encode(ZqStream &s) override;
    Element *fetch(ZQ_Specification spec) override;
    int insert(ZQ_Specification spec, Element *v) override;
    int routeFastPath(ZqStream &s) override;

  private:
    int fail(const char *operation);
    int refuseUnresolved(const char *operation);
    // Back to a credential of nobody.
    void reset();
    // A peer's values: the credential is a claim again.
    void claimed() { resolved_ = false; }

    string userName_;
    uid_t uid_ = static_cast<uid_t>(-1);
    gid_t gid_ = static_cast<gid_t>(-1);
    std::vector<gid_t> groups_;
    string homeDir_;
    bool resolved_ = false;
    int flags_ = 0;
    string errorMsg_;
};
