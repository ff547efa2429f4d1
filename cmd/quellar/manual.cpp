/*
 * Fills one page value with fixed prose and returns it; only the version line is put together at
 * run time. The text restates behaviour that lives elsewhere: the routes registered in NewRouter,
 * the Keystone URL built in validationUrl, and the messages main prints before it returns 1.
 * Changing any of those means changing the matching sentence here too, because the compiler cannot
 * notice that the two have drifted apart.
 */
#include "cmd/quellar/manual.h"

#include "cmd/quellar/version.h"

namespace quellar {

platform::cli::ManualPage quellarManual() {
    platform::cli::ManualPage page;
    page.summary = "per-project PromQL proxy in front of Prometheus";
    // kVersion is a plain C string, so the left operand has to be a std::string: two C strings
    // cannot be joined with +.
    page.version = std::string("quellar ") + kVersion;
    page.date = kReleaseDate;
    // Adjacent literals are joined by the compiler and only a comma starts the next element.
    // Dropping a comma silently merges two paragraphs, and a literal that loses its trailing space
    // runs two words together.
    page.description = {
        "quellar answers the Prometheus query API (/api/v1/query and /api/v1/query_range, GET or POST) and lets "
        "every caller see the series of its own OpenStack project only. Every other path is answered with 404.",
        "A caller sends its credential in the X-Auth-Token header. A token longer than 100 bytes is a Keystone "
        "token, validated at https:// followed by --keystone-address and --keystone-auth-url. A shorter one is "
        "a session token: the request must also carry the session cookie, and both are checked by the session "
        "backend at --backend-auth-url. Validated identities are kept for --cache-item-ttl seconds.",
        "Every series selector of the caller's expression gets the matcher project_id=\"PROJECT\" of the "
        "caller's project before the query is forwarded to --prometheus-address; a matcher on another project "
        "never widens the result. An administrator may ask for all projects with all_projects=1.",
        "quellar logs in logfmt to standard error. It reads no configuration file: arguments may be kept in a "
        "file, one per line, and given as @FILE; lines beginning with # are comments and an empty line is an "
        "empty argument. quellar-adjust(1) shows the expression that Prometheus receives for a caller.",
    };
    // Each section is a title with a list of pairs, a term and its text. A pair with an empty
    // term, as under "See also", carries text that explains no particular term.
    page.sections = {
        {"Files",
         {
             {"/etc/quellar/args",
              "Arguments of the packaged service, one per line (quellar.service runs quellar @/etc/quellar/args). "
              "A blank at the end of a line is part of the value; check the file with "
              "quellar @/etc/quellar/args --help, which exits 0 only when every argument is a known flag."},
             {"/usr/lib/systemd/system/quellar.service", "The systemd unit; change it with systemctl edit quellar."},
         }},
        {"Environment",
         {
             {"SSL_CERT_FILE, SSL_CERT_DIR",
              "A file or a hashed directory of certificate authorities trusted for Keystone and the session "
              "backend. Either one adds to the system's trust store; only with both set are the system's "
              "authorities no longer trusted."},
             {"HTTP_PROXY, http_proxy, HTTPS_PROXY, https_proxy, ALL_PROXY, all_proxy, NO_PROXY, no_proxy",
              "Proxy for the connection to Prometheus (and to where its redirects lead). Loopback addresses and "
              "localhost are always reached directly, and so are Keystone and the session backend."},
         }},
        {"Exit status",
         {
             {"0", "after --help or another built-in flag that writes its output and ends."},
             {"1",
              "on an error in the arguments, when the Prometheus address does not form a URL (\"Failed to "
              "initialize quellar\"), or when the listen address cannot be bound or serving stops (\"Failed to "
              "initialize http server\"). Once serving, quellar runs until it is stopped by a signal."},
         }},
        {"See also",
         {
             {"", "quellar-adjust(1), prometheus(1), systemctl(1), systemd.exec(5), "
                  "/usr/share/doc/quellar/configuration.md"},
         }},
    };
    return page;
}

}  // namespace quellar
