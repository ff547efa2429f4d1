#pragma once
// The identities that the two identity services answer with, and the only
// two questions access control asks of them.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quellar {

// What access control needs to know about a caller, whichever service
// vouched for it.
class Scope {
public:
    virtual ~Scope() = default;
    // Absent: the identity names no project. Present and empty is a
    // different answer (an admin may still be let through to all projects).
    virtual std::optional<std::string> GetProjectId() const = 0;
    // Whether the identity may see every project.
    virtual bool IsAdmin() const = 0;

protected:
    Scope() = default;
    Scope(const Scope&) = default;
    Scope& operator=(const Scope&) = default;
};

struct TokenDomain {
    std::string Id;
};

struct TokenProject {
    TokenDomain Domain;
    std::string Id;
    std::string Name;
};

struct TokenRole {
    std::string Name;
};

// A validated Keystone token. Plain values: a missing member and an empty
// one cannot be told apart.
struct Token final : Scope {
    TokenProject Project;
    std::vector<TokenRole> Roles;

    // Always present: the project id, empty for a token scoped to no project.
    std::optional<std::string> GetProjectId() const override;
    // Project named "admin" in domain "default", holding a role named
    // "admin" or "viewer"; every comparison exact.
    bool IsAdmin() const override;
};

// The top level of a Keystone validation reply.
struct ValidatedToken {
    ::quellar::Token Token;  // qualified: the field reuses its type's name
};

struct SessionRole {
    std::string Id;
};

// The session backend's answer about who owns a session.
struct Session final : Scope {
    bool IsSuperuser = false;
    std::optional<std::vector<SessionRole>> Roles;
    std::optional<std::string> DomainId;
    std::optional<std::string> ProjectId;

    std::optional<std::string> GetProjectId() const override;
    // A superuser; otherwise a domain that is "default" or unstated and a
    // role whose id is "admin" or "viewer".
    bool IsAdmin() const override;
};

// Read a reply body. Reading never fails: a body that is not one JSON
// object gives an empty record; members of the wrong type are skipped.
ValidatedToken readValidatedToken(std::string_view body);
Session readSession(std::string_view body);

}  // namespace quellar
