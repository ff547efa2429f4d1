// Reading session backend replies and the session admin rule.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/quellar/identity.h"

namespace quellar {
namespace {

using Strings = std::vector<std::string>;

// Keeps an absent role list apart from an empty one: no Roles gives nullopt, while a present list
// gives its ids in order, so the table can tell {"roles":null} from {"roles":[]}. Dereferencing
// Roles is valid only after the first check.
std::optional<Strings> roleIds(const Session& session) {
    if (!session.Roles) return std::nullopt;
    Strings ids;
    for (const auto& role : *session.Roles) ids.push_back(role.Id);
    return ids;
}

TEST(ReadSession, FillsTheRecordByTheReadingRules) {
    using S = std::optional<std::string>;
    // One reply body and the record it must give. The optional fields carry three outcomes:
    // nullopt for a member that is missing or null, an empty value for one of the wrong type, and
    // the value itself otherwise. The difference matters for the domain, where nullopt lets a role
    // count but an empty string blocks it.
    struct Case {
        std::string name;
        std::string body;
        bool superuser;
        std::optional<Strings> roles;
        S domainId, projectId;
        bool admin;
    };
    // The admin column follows one rule: a superuser is admin whatever the domain or roles; anyone
    // else needs a role id of exactly "admin" or "viewer" and a domain that is absent or exactly
    // "default". So role "admin" with domain_id 7 fails, because the number is read as "" and that
    // is not "default". Repeated members are applied in document order, with null clearing a
    // project id but leaving a superuser flag as it was. The last row gives its length, 3, since a
    // plain literal would end at the NUL byte.
    const std::vector<Case> cases = {
        {"full document", R"({"is_superuser":false,"roles":[{"id":"member"}],"domain_id":"default","project_id":"p1","user":"u"})",
         false, Strings{"member"}, "default", "p1", false},
        {"empty body", "", false, std::nullopt, std::nullopt, std::nullopt, false},
        {"not json", "Internal error", false, std::nullopt, std::nullopt, std::nullopt, false},
        {"top level string", R"("project_id")", false, std::nullopt, std::nullopt, std::nullopt, false},
        {"superuser alone", R"({"is_superuser":true})", true, std::nullopt, std::nullopt, std::nullopt, true},
        {"quoted true is not a bool", R"({"is_superuser":"true","roles":[]})", false, Strings{}, std::nullopt, std::nullopt,
         false},
        {"null superuser keeps false", R"({"is_superuser":null})", false, std::nullopt, std::nullopt, std::nullopt, false},
        {"null after true keeps true", R"({"is_superuser":true,"IS_SUPERUSER":null})", true, std::nullopt, std::nullopt,
         std::nullopt, true},
        {"roles spelled roles", R"({"roles":[{"id":"viewer"}]})", false, Strings{"viewer"}, std::nullopt, std::nullopt, true},
        {"roles spelled Roles", R"({"Roles":[{"id":"viewer"}]})", false, Strings{"viewer"}, std::nullopt, std::nullopt, true},
        {"roles spelled ROLES", R"({"ROLES":[{"ID":"admin"}]})", false, Strings{"admin"}, std::nullopt, std::nullopt, true},
        {"null roles are absent", R"({"roles":null})", false, std::nullopt, std::nullopt, std::nullopt, false},
        {"roles of the wrong type are present and empty", R"({"roles":{"id":"admin"}})", false, Strings{}, std::nullopt,
         std::nullopt, false},
        {"plain string roles are empty-id roles", R"({"roles":["admin","viewer"]})", false, Strings{"", ""}, std::nullopt,
         std::nullopt, false},
        {"role ids of the wrong type", R"({"roles":[{"id":1},{"id":null},null,{"id":"admin"}]})", false,
         Strings{"", "", "", "admin"}, std::nullopt, std::nullopt, true},
        {"role ids compare exactly", R"({"roles":[{"id":"Admin"},{"id":"viewer "}]})", false, Strings{"Admin", "viewer "},
         std::nullopt, std::nullopt, false},
        {"null domain passes", R"({"domain_id":null,"roles":[{"id":"viewer"}]})", false, Strings{"viewer"}, std::nullopt,
         std::nullopt, true},
        {"numeric domain is present and empty", R"({"domain_id":7,"roles":[{"id":"admin"}]})", false, Strings{"admin"}, "",
         std::nullopt, false},
        {"other domain", R"({"domain_id":"other","roles":[{"id":"admin"}]})", false, Strings{"admin"}, "other", std::nullopt,
         false},
        {"domain in another case", R"({"domain_id":"DEFAULT","roles":[{"id":"admin"}]})", false, Strings{"admin"}, "DEFAULT",
         std::nullopt, false},
        {"default domain", R"({"domain_id":"default","roles":[{"id":"admin"}]})", false, Strings{"admin"}, "default",
         std::nullopt, true},
        {"superuser in another domain without roles", R"({"is_superuser":true,"domain_id":"x","project_id":"p"})", true,
         std::nullopt, "x", "p", true},
        {"empty roles list", R"({"roles":[]})", false, Strings{}, std::nullopt, std::nullopt, false},
        {"empty project id", R"({"project_id":""})", false, std::nullopt, std::nullopt, "", false},
        {"numeric project id is present and empty", R"({"project_id":42})", false, std::nullopt, std::nullopt, "", false},
        {"object project id is present and empty", R"({"project_id":{"id":"p"}})", false, std::nullopt, std::nullopt, "",
         false},
        {"null project id is absent", R"({"project_id":null})", false, std::nullopt, std::nullopt, std::nullopt, false},
        {"null after a value makes it absent", R"({"project_id":"p","PROJECT_ID":null})", false, std::nullopt, std::nullopt,
         std::nullopt, false},
        {"member names in any case", R"({"Is_Superuser":false,"Domain_ID":"default","PROJECT_ID":"p2"})", false, std::nullopt,
         "default", "p2", false},
        {"unescaped project id", R"({"project_id":"a\u0000b"})", false, std::nullopt, std::nullopt, std::string("a\0b", 3),
         false},
    };
    for (const auto& c : cases) {
        // Adds the row name to each failure message in this pass, as the checks below don't say
        // which body they ran on.
        SCOPED_TRACE(c.name);
        const Session session = readSession(c.body);
        EXPECT_EQ(session.IsSuperuser, c.superuser);
        // Comparing optionals checks presence as well as content: nullopt never equals an empty
        // list, so a reader that mixed up the two would fail here.
        EXPECT_EQ(roleIds(session), c.roles);
        EXPECT_EQ(session.DomainId, c.domainId);
        EXPECT_EQ(session.ProjectId, c.projectId);
        // The last two checks go through the Scope interface, so they cover what a caller holding
        // only a Scope gets. GetProjectId must keep a missing id as nullopt, and the numeric id 42
        // as a present empty string.
        const Scope& scope = session;
        EXPECT_EQ(scope.GetProjectId(), c.projectId);
        EXPECT_EQ(scope.IsAdmin(), c.admin);
    }
}

}  // namespace
}  // namespace quellar
