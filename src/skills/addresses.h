// Public addresses named in the skill documents (src/skills/agent_setup).
// The documents are plain text compiled into the client, so they spell these
// out; tests/unit/skills_test.cpp checks that every document that names an
// install script or a sign-in page names exactly these.
#pragma once

namespace quorvel::skills {

// The shell script that installs the client.
inline constexpr const char* kInstallScriptURL = "https://quorvel.ai/install.sh";
// The web app page that shows a sign-in token for `quorvel login --token`
// on machines without a browser.
inline constexpr const char* kRemoteSignInURL = "https://app.quorvel.ai/auth/cli/remote";

}  // namespace quorvel::skills
