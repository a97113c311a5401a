// `quorvel login`: browser sign-in through a loopback callback (no flag),
// the remote sign-in address (--remote), or a pasted token (--token).
#include "auth/login.h"
#include "auth/remote_login.h"
#include "commands/login.h"
#include "config/config.h"
#include "output/output.h"

namespace quorvel::commands {

namespace {

// {"success": true, "workspace_id", "workspace_name", "user_email"}, none omitted.
output::Json loginResponse(const auth::LoginResult& r) {
  output::Json doc = output::Json::object();
  doc["success"] = true;
  doc["workspace_id"] = r.workspace_id;
  doc["workspace_name"] = r.workspace_name;
  doc["user_email"] = r.user_email;
  return doc;
}

void remoteLogin(Factory& f, const std::string& appURL) {
  auto url = auth::RemoteLogin(appURL);
  if (!url.ok()) output::PrintError(output::kAuthFailed, "Failed to generate auth URL", url.err.text());
  f.io.Log("To authenticate, open this URL in any browser:\n\n  " + url.value +
           "\n\nThen run:  quorvel login --token <TOKEN>\n");
  output::Json doc = output::Json::object();  // keys in ascending order
  doc["auth_url"] = url.value;
  doc["success"] = true;
  output::PrintRaw(f.io.out, doc);
}

// The browser login. The sign-in address always goes to standard error, so
// a user whose browser does not open can still copy it.
Result<auth::LoginResult> browserLogin(Factory& f, const api::Context& ctx, const std::string& appURL) {
  f.io.Log("Opening browser for authentication...\n");
  auth::LoginOptions opts;
  opts.app_url = appURL;
  opts.vars = f.vars;
  opts.open_browser = [&f](const std::string& url) {
    f.io.Log("\n  " + url + "\n\n");
    if (f.OpenBrowser(url, f.vars)) return Error();
    f.io.Log("Could not start a browser (xdg-open); open the address above to sign in.\n");
    return Error("failed to start xdg-open");
  };
  return auth::Login(ctx, opts);
}

}  // namespace

void loginRun(loginOptions& o) {
  Factory& f = *o.f;
  // One deadline for the whole command.
  api::Context ctx = api::Context::Background().WithTimeout(auth::kLoginWaitLimit);
  // An unreadable configuration is reported by the login itself when it
  // loads the file again; the addresses come from an empty one meanwhile.
  auto loaded = config::Load(f.vars);
  config::Config cfg;
  if (loaded.ok()) cfg = loaded.value;
  else cfg.SetOverrides(f.vars);
  const std::string appURL = cfg.GetAppURL();
  if (o.remote) {
    remoteLogin(f, appURL);
    return;
  }

  // --token checks against the environment's stored API address; the
  // variables that redirect the API client do not apply.
  auto r = o.token.empty() ? browserLogin(f, ctx, appURL)
                           : auth::TokenLogin(ctx, *f.transport, f.vars, o.token, cfg.GetAPIBaseURL());
  if (!r.ok()) output::PrintError(output::kAuthFailed, "Login failed", r.err.text());
  output::PrintRaw(o.f->io.out, loginResponse(r.value));
}

std::unique_ptr<cli::Command> loginCmd(Factory& f, RunFunc<loginOptions> runF) {
  auto o = newOptions<loginOptions>(f);
  auto c = std::make_unique<cli::Command>("login", "Authenticate via browser and save a CLI token", cli::Args::Any(),
                                          runWith(o, std::move(runF), loginRun));
  c->longHelp =
      "Authenticate with Quorvel via browser-based OAuth.\n\n"
      "Opens your default browser to authenticate with Quorvel. After successful\n"
      "authentication, you'll select a workspace and the credentials will be saved\n"
      "locally for future CLI commands.\n\n"
      "The authentication flow:\n"
      "1. CLI starts a local server on a random port\n"
      "2. Browser opens to the Quorvel authentication page\n"
      "3. You authenticate and select a workspace\n"
      "4. Browser sends credentials back to the CLI\n"
      "5. Credentials are saved to ~/.quorvel/config.json\n\n"
      "Alternative login methods:\n"
      "  --remote    For remote/headless environments (paste token from browser)\n"
      "  --token     Provide a base64-encoded token directly\n\n"
      "For CI/CD or containerized environments, use environment variables instead:\n"
      "  export QUORVEL_TOKEN=\"...\"\n"
      "  export QUORVEL_WORKSPACE=\"...\"";
  c->BoolVar(&o->remote, "remote", 0, false, "Print an auth URL for remote/headless environments");
  c->StringVar(&o->token, "token", 0, "", "Provide a base64-encoded token directly");
  c->MarkFlagsMutuallyExclusive({"remote", "token"});
  return c;
}

}  // namespace quorvel::commands
