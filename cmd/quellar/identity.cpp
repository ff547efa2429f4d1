/*
 * Reads the JSON replies of two identity services into Token and Session records, which then tell
 * the caller's project and whether it is an admin. Each reader takes a JSON value and the field to
 * fill, and hands nested members to the next reader: a token reply passes through readToken to
 * readProject and readTokenRoles, and from there to the domain and the single roles. Records start
 * out empty and are filled in place, so a member that the reply lacks keeps its default.
 */
#include "cmd/quellar/identity.h"

#include <array>
#include <span>
#include <utility>

#include "platform/json/fields.h"
#include "platform/json/parse.h"

namespace quellar {
namespace {

using boost::json::value;
using platform::json::forEachField;

// Member names of each record, in field order. Session roles have no member
// name of their own; the field's name is matched (letter case aside).
constexpr std::array<std::string_view, 1> validatedTokenMembers{"token"};
constexpr std::array<std::string_view, 2> tokenMembers{"project", "roles"};
constexpr std::array<std::string_view, 3> projectMembers{"domain", "id", "name"};
constexpr std::array<std::string_view, 1> domainMembers{"id"};
constexpr std::array<std::string_view, 1> tokenRoleMembers{"name"};
constexpr std::array<std::string_view, 4> sessionMembers{"is_superuser", "Roles", "domain_id", "project_id"};
constexpr std::array<std::string_view, 1> sessionRoleMembers{"id"};

// The enumerators are positions in projectMembers and sessionMembers. A name moved in one of those
// arrays has to move here too, or its value lands in another field.
enum ProjectField : std::size_t { projectDomain, projectId, projectName };
enum SessionField : std::size_t { sessionIsSuperuser, sessionRoles, sessionDomainId, sessionProjectId };

// Plain fields: null and values of another type leave the field as it is.
void readString(const value& v, std::string& field) {
    // The length is passed along, so a string with a zero byte inside is kept whole.
    if (const auto* s = v.if_string()) field.assign(s->data(), s->size());
}

void readBool(const value& v, bool& field) {
    if (const auto* b = v.if_bool()) field = *b;
}

// Optional fields: null makes them absent; a value of another type makes
// them present and empty.
void readOptionalString(const value& v, std::optional<std::string>& field) {
    if (v.is_null()) {
        field.reset();
    } else if (const auto* s = v.if_string()) {
        field.emplace(s->data(), s->size());
    } else {
        // A domain_id of 7 becomes a present, empty string, which Session::IsAdmin takes for a
        // domain other than "default" and refuses unless the caller is a superuser. With null the
        // domain is absent and passes that check.
        field.emplace();
    }
}

// Records are filled in place: anything but an object leaves them as they are.
template <class Fill>
void readRecord(const value& v, std::span<const std::string_view> members, Fill&& fill) {
    if (const auto* object = v.if_object()) forEachField(*object, members, fill);
}

void readDomain(const value& v, TokenDomain& domain) {
    readRecord(v, domainMembers, [&](std::size_t, const value& m) { readString(m, domain.Id); });
}

void readProject(const value& v, TokenProject& project) {
    readRecord(v, projectMembers, [&](std::size_t field, const value& m) {
        switch (field) {
            case projectDomain: readDomain(m, project.Domain); break;
            case projectId: readString(m, project.Id); break;
            case projectName: readString(m, project.Name); break;
            default: break;
        }
    });
}

// A list element of another type than a record counts as an empty record.
template <class Element, class FillElement>
std::vector<Element> readList(const boost::json::array& array, FillElement&& fillElement) {
    std::vector<Element> list;
    list.reserve(array.size());
    for (const auto& item : array) {
        // Each item starts from a fresh element, so nothing carries over from the one before. The
        // session roles [{"id":"admin"}, 5] give two entries, "admin" and "", and the empty one
        // matches no admin role.
        Element element;
        fillElement(item, element);
        list.push_back(std::move(element));
    }
    return list;
}

void readTokenRole(const value& v, TokenRole& role) {
    readRecord(v, tokenRoleMembers, [&](std::size_t, const value& m) { readString(m, role.Name); });
}

void readSessionRole(const value& v, SessionRole& role) {
    readRecord(v, sessionRoleMembers, [&](std::size_t, const value& m) { readString(m, role.Id); });
}

// Null empties the list, while a value such as a string leaves it alone. An array replaces the
// whole list rather than adding to it.
void readTokenRoles(const value& v, std::vector<TokenRole>& roles) {
    if (v.is_null()) {
        roles.clear();
    } else if (const auto* array = v.if_array()) {
        roles = readList<TokenRole>(*array, readTokenRole);
    }
}

// Null gives no list, an array gives its elements, and anything else gives an empty list.
// Session::IsAdmin finds no admin role in either of the two empty cases.
void readSessionRoles(const value& v, std::optional<std::vector<SessionRole>>& roles) {
    if (v.is_null()) {
        roles.reset();
    } else if (const auto* array = v.if_array()) {
        roles = readList<SessionRole>(*array, readSessionRole);
    } else {
        roles.emplace();
    }
}

void readToken(const value& v, Token& token) {
    readRecord(v, tokenMembers, [&](std::size_t field, const value& m) {
        // Position 0 is "project" in tokenMembers. Any other position is read as roles, so a third
        // name there needs a branch of its own.
        if (field == 0) {
            readProject(m, token.Project);
        } else {
            readTokenRoles(m, token.Roles);
        }
    });
}

// Shared by both identities: a token is matched by its role's name, a session by its role's id. A
// change here therefore moves both admin checks. Letter case counts, so "Admin" does not match.
bool isAdminRole(std::string_view role) { return role == "admin" || role == "viewer"; }

}  // namespace

std::optional<std::string> Token::GetProjectId() const { return Project.Id; }

bool Token::IsAdmin() const {
    if (Project.Name != "admin") return false;
    if (Project.Domain.Id != "default") return false;
    for (const auto& role : Roles) {
        if (isAdminRole(role.Name)) return true;
    }
    return false;
}

std::optional<std::string> Session::GetProjectId() const { return ProjectId; }

// The superuser flag is tested first, so a superuser in another domain and without roles is still
// an admin.
bool Session::IsAdmin() const {
    if (IsSuperuser) return true;
    if (DomainId && *DomainId != "default") return false;
    if (!Roles) return false;
    for (const auto& role : *Roles) {
        if (isAdminRole(role.Id)) return true;
    }
    return false;
}

// When the body cannot be parsed, the Token stays empty: GetProjectId gives a present, empty
// string and IsAdmin gives false.
ValidatedToken readValidatedToken(std::string_view body) {
    ValidatedToken result;
    if (auto document = platform::json::parseDocument(body)) {
        readRecord(*document, validatedTokenMembers,
                   [&](std::size_t, const value& m) { readToken(m, result.Token); });
    }
    return result;
}

Session readSession(std::string_view body) {
    Session result;
    auto document = platform::json::parseDocument(body);
    // Unlike an empty Token, the empty Session returned here has no project id at all.
    if (!document) return result;
    readRecord(*document, sessionMembers, [&](std::size_t field, const value& m) {
        switch (field) {
            case sessionIsSuperuser: readBool(m, result.IsSuperuser); break;
            case sessionRoles: readSessionRoles(m, result.Roles); break;
            case sessionDomainId: readOptionalString(m, result.DomainId); break;
            case sessionProjectId: readOptionalString(m, result.ProjectId); break;
            default: break;
        }
    });
    return result;
}

}  // namespace quellar
