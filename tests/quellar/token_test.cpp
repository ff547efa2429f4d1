// Reading Keystone replies and the token admin rule.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/quellar/identity.h"

namespace quellar {
namespace {

// Roles is a plain list here, not an optional as in Session, so missing, null and empty roles all
// give an empty result. A role without a readable name still counts, as an empty string.
std::vector<std::string> roleNames(const Token& token) {
    std::vector<std::string> names;
    for (const auto& role : token.Roles) names.push_back(role.Name);
    return names;
}

TEST(ReadValidatedToken, FillsTheRecordByTheReadingRules) {
    // Plain strings are enough for the expected values, since a token field that is missing, null
    // or of the wrong type reads as "" in each case. domainId is the id of the project's domain.
    struct Case {
        std::string name;
        std::string body;
        std::string projectId, projectName, domainId;
        std::vector<std::string> roles;
    };
    // A body that is not complete JSON gives an empty record, even when an id came before the cut.
    // In valid JSON a wrong type costs only its own field: id 7 is skipped while name "demo" is
    // still read. Repeated members build on what was read before, so a second token object with
    // only a name keeps the id "a" from the first. For a repeated roles member, null clears the
    // list but a string leaves it alone.
    const std::vector<Case> cases = {
        {"full document",
         R"({"token":{"methods":["password"],"project":{"domain":{"id":"default","name":"Default"},
             "id":"p1","name":"demo"},"roles":[{"id":"r1","name":"member"},{"name":"reader"}],
             "catalog":[{"endpoints":[]}]}})",
         "p1", "demo", "default", {"member", "reader"}},
        {"empty body", "", "", "", "", {}},
        {"html body", "<html>502</html>", "", "", "", {}},
        {"cut short", R"({"token":{"project":{"id":"p1")", "", "", "", {}},
        {"top level array", R"([{"token":{"project":{"id":"p1"}}}])", "", "", "", {}},
        {"top level null", "null", "", "", "", {}},
        {"no project", R"({"token":{"roles":[{"name":"admin"}]}})", "", "", "", {"admin"}},
        {"member names in any case", R"({"TOKEN":{"Project":{"DOMAIN":{"Id":"d"},"ID":"p","NAME":"n"},"ROLES":[{"Name":"r"}]}})",
         "p", "n", "d", {"r"}},
        {"unescaped strings", R"({"token":{"project":{"id":"p\u00e9\n","name":"a\"b"}}})", "p\xc3\xa9\n", "a\"b", "", {}},
        {"null leaves strings and records empty", R"({"token":{"project":{"domain":null,"id":null,"name":null},"roles":null}})",
         "", "", "", {}},
        {"null token", R"({"token":null})", "", "", "", {}},
        {"wrong types are skipped, the rest is read",
         R"({"token":{"project":{"domain":"default","id":7,"name":"demo"},"roles":{"name":"admin"}}})",
         "", "demo", "", {}},
        {"project of the wrong type", R"({"token":{"project":["p1"],"roles":[{"name":"x"}]}})", "", "", "", {"x"}},
        {"token of the wrong type", R"({"token":"abc"})", "", "", "", {}},
        {"role elements of the wrong type are empty-named roles", R"({"token":{"roles":["admin",null,3,{"name":"viewer"},{"name":5}]}})",
         "", "", "", {"", "", "", "viewer", ""}},
        {"later member for a field wins", R"({"token":{"project":{"id":"a","ID":"b"}}})", "b", "", "", {}},
        {"null roles after roles empties them", R"({"token":{"roles":[{"name":"admin"}],"ROLES":null}})", "", "", "", {}},
        {"roles of the wrong type after roles keep them", R"({"token":{"roles":[{"name":"admin"}],"ROLES":"x"}})", "", "", "",
         {"admin"}},
        {"records read twice are filled field by field", R"({"token":{"project":{"id":"a"}},"Token":{"project":{"name":"n"}}})",
         "a", "n", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Token token = readValidatedToken(c.body).Token;
        EXPECT_EQ(token.Project.Id, c.projectId);
        EXPECT_EQ(token.Project.Name, c.projectName);
        EXPECT_EQ(token.Project.Domain.Id, c.domainId);
        EXPECT_EQ(roleNames(token), c.roles);
        const Scope& scope = token;
        // A token reports its project id as present even when it is empty, so the empty body must
        // give an optional holding "", not nullopt. A Session without an id gives nullopt instead.
        EXPECT_EQ(scope.GetProjectId(), std::optional<std::string>(c.projectId));
    }
}

// Builds a reply with the fixed project id p1. The two names are placed between quotes without
// escaping, so they must not contain quotes or backslashes; roles is inserted as raw JSON and must
// be a complete value, such as [] or [{"name":"admin"}].
std::string tokenDocument(const std::string& projectName, const std::string& domainId, const std::string& roles) {
    return R"({"token":{"project":{"id":"p1","name":")" + projectName + R"(","domain":{"id":")" + domainId +
           R"("}},"roles":)" + roles + "}}";
}

TEST(TokenIsAdmin, NeedsAdminProjectDefaultDomainAndQualifyingRole) {
    struct Case {
        std::string projectName, domainId, roles;
        bool admin;
    };
    // Each refused row breaks exactly one of the three conditions and meets the other two, so a
    // failure points at the check that went wrong. One qualifying role is enough: member with
    // viewer passes. Matching is exact, so a capital letter or a trailing space refuses. An empty
    // domain refuses too, whereas a session without a domain is let through.
    const std::vector<Case> cases = {
        {"admin", "default", R"([{"name":"admin"}])", true},
        {"admin", "default", R"([{"name":"member"},{"name":"viewer"}])", true},
        {"admin", "default", R"([{"name":"Admin"}])", false},
        {"admin", "default", R"([{"name":"VIEWER"},{"name":"reader"}])", false},
        {"admin", "default", R"([])", false},
        {"admin", "default", R"(["admin"])", false},
        {"admin", "Default", R"([{"name":"admin"}])", false},
        {"admin", "", R"([{"name":"admin"}])", false},
        {"Admin", "default", R"([{"name":"admin"}])", false},
        {"demo", "default", R"([{"name":"admin"}])", false},
        {"admin ", "default", R"([{"name":"admin"}])", false},
        {"admin", "default", R"([{"name":"admin "}])", false},
    };
    for (const auto& c : cases) {
        const auto body = tokenDocument(c.projectName, c.domainId, c.roles);
        const Token token = readValidatedToken(body).Token;
        const Scope& scope = token;
        // The rows have no names, so the document itself is printed to identify the one that
        // failed.
        EXPECT_EQ(scope.IsAdmin(), c.admin) << body;
        // The id must come back for refused rows as well, since it does not depend on the admin
        // decision.
        EXPECT_EQ(scope.GetProjectId(), std::optional<std::string>("p1")) << body;
    }
}

// An unreadable body must end in a refusal and not an exception: the empty project name, domain
// and role list meet none of the admin conditions, and the project id is a present empty string.
TEST(TokenIsAdmin, EmptyTokenIsNotAdmin) {
    const Token token = readValidatedToken("not json").Token;
    EXPECT_FALSE(token.IsAdmin());
    EXPECT_EQ(token.GetProjectId(), std::optional<std::string>(""));
}

}  // namespace
}  // namespace quellar
