/*
 * Writes HTML pages for a demo shop and for command-line sign-in, and reads product data back out
 * of HTML. The page builders assemble a body, escape the text they insert and hand it to page for
 * the surrounding document; the shop pages draw on one fixed product table. In the other direction
 * ExtractProduct walks a document once, with parseTag reading the tags, and collects candidates
 * from meta tags, itemprop attributes, headings and images. It picks a winner for each field after
 * the walk, so the order of elements in the document does not decide between kinds of source.
 */
#include "web.h"

#include <cctype>
#include <map>
#include <set>

namespace standin {

namespace {

// Must begin with "<style>": ProductPage searches for that text to place its meta tags inside the
// head.
const char* kStyle = R"(<style>
body{font-family:system-ui,sans-serif;max-width:44rem;margin:3rem auto;padding:0 1rem;color:#1d1d1f}
.card{border:1px solid #d2d2d7;border-radius:12px;padding:1.5rem}
button{font-size:1rem;padding:.6rem 1.2rem;border-radius:8px;border:0;background:#3b5bdb;color:#fff;cursor:pointer}
code,pre{background:#f5f5f7;border-radius:6px;padding:.2rem .4rem;word-break:break-all;white-space:pre-wrap}
.muted{color:#6e6e73}
</style>)";

// Escapes the title but inserts the body as it is, so callers must escape the values they put in
// the body.
std::string page(const std::string& title, const std::string& body) {
  return "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>" + HtmlEscape(title) +
         "</title>" + kStyle + "</head>\n<body>\n" + body + "\n</body></html>\n";
}

}  // namespace

// n counts from 1 to p.images. With four images and bareImages false, pictures 1 to 3 end in
// ".png" and picture 4 does not.
std::string ProductImagePath(const Product& p, int n) {
  std::string url = "/shop/images/" + p.slug + "/" + std::to_string(n);
  return n == p.images || p.bareImages ? url : url + ".png";  // the last picture has no extension
}

const std::vector<Product>& Products() {
  // Built on the first call and kept until the program ends, so references and pointers to entries
  // stay valid. The entries differ in what they lack: the pour-over set has a price without a
  // currency, and the gift card has no price, currency or images.
  static const std::vector<Product> products = {
      {"aurora-desk-lamp", "Aurora Desk Lamp",
       "A dimmable LED desk lamp with a brushed aluminium arm and a warm-to-cool colour range.", "89.00", "EUR", 4,
       false},
      {"trail-runner-gtx", "Trail Runner GTX",
       "Built for long days on rough ground – from the Haute Route between Chamonix and Zermatt to café-to-café "
       "loops: a waterproof membrane keeps feet dry through streams and wet grass, the lugged outsole grips loose "
       "gravel and mud, and a cushioned midsole takes the sting out of long descents. Reflective details keep you "
       "visible at dusk, and the gusseted tongue keeps out grit.",
       "129.95", "USD", 3, false},
      {"ceramic-pour-over", "Ceramic Pour-Over Set", "A hand-glazed dripper with a matching carafe for two cups.",
       "34.50", "", 2, false},
      {"linen-tote", "Linen Tote Bag", "A sturdy washed-linen tote with an inside pocket.", "24.00", "GBP", 2, true},
      {"gift-card", "Gift Card", "A digital gift card, delivered by e-mail.", "", "", 0, false},
  };
  return products;
}

// Compares the slug exactly, including case. The pointer refers into the static table, so the
// caller must not free it; an unknown slug gives null.
const Product* FindProduct(const std::string& slug) {
  for (const auto& p : Products()) {
    if (p.slug == slug) return &p;
  }
  return nullptr;
}

std::string ShopIndexPage() {
  std::string body = "<h1>Demo Shop</h1>\n<ul>\n";
  for (const auto& p : Products()) {
    // The slug goes into the link unescaped, which works because the table's slugs consist of
    // lower-case letters and hyphens.
    body += "<li><a href=\"/shop/products/" + p.slug + "\">" + HtmlEscape(p.title) + "</a></li>\n";
  }
  return page("Demo Shop", body + "</ul>");
}

std::string ProductPage(const Product& p) {
  // Gathered apart from the body because page accepts no extra head content; the last line inserts
  // it.
  std::string head = "<meta name=\"description\" content=\"" + HtmlEscape(p.description) + "\">\n" +
                     "<meta property=\"og:title\" content=\"" + HtmlEscape(p.title) + "\">\n" +
                     "<meta property=\"og:description\" content=\"" + HtmlEscape(p.description) + "\">\n";
  // The path has no scheme or host, so a reader must resolve it against the page's own address, as
  // ExtractProduct does through ResolveUrl.
  if (p.images > 0) head += "<meta property=\"og:image\" content=\"" + ProductImagePath(p, 1) + "\">\n";
  if (!p.price.empty()) head += "<meta property=\"product:price:amount\" content=\"" + p.price + "\">\n";
  if (!p.currency.empty()) head += "<meta property=\"product:price:currency\" content=\"" + p.currency + "\">\n";
  std::string body =
      "<nav><a href=\"/shop\">Shop</a></nav>\n<main itemscope itemtype=\"https://schema.org/Product\">\n";
  body += "<h1 itemprop=\"name\">" + HtmlEscape(p.title) + "</h1>\n<div class=\"gallery\">\n";
  for (int i = 1; i <= p.images; i++) {
    body += "<img src=\"" + ProductImagePath(p, i) + "\" alt=\"" + HtmlEscape(p.title) + " view " + std::to_string(i) +
            "\">\n";
  }
  body += "</div>\n";
  if (!p.price.empty()) {
    // The price appears in the content attribute for programs and as text for people;
    // ExtractProduct reads the attribute.
    body += "<p class=\"price\"><span itemprop=\"price\" content=\"" + p.price + "\">" + p.price + "</span>";
    if (!p.currency.empty()) {
      body += " <span itemprop=\"priceCurrency\" content=\"" + p.currency + "\">" + p.currency + "</span>";
    }
    body += "</p>\n";
  }
  body += "<p itemprop=\"description\">" + HtmlEscape(p.description) + "</p>\n";
  body += "<h2>Details</h2>\n<ul><li>Free returns within 30 days</li><li>Ships in 2-3 days</li></ul>\n</main>";
  std::string html = page(p.title + " | Demo Shop", body);
  // The first match is the style block itself: the only caller text before it is the title, whose
  // '<' page has escaped.
  return html.insert(html.find("<style>"), head);
}

std::string GalleryPage(int count, long long bytes) {
  std::string body = "<main>\n<h1>Poster Gallery</h1>\n<p>" + std::to_string(count) + " posters.</p>\n";
  for (int i = 1; i <= count; i++) {
    std::string src = "/shop/gallery/images/" + std::to_string(i) + ".png";
    // A negative size means no parameter at all, while 0 is passed on as "?bytes=0".
    if (bytes >= 0) src += "?bytes=" + std::to_string(bytes);
    body += "<img src=\"" + src + "\" alt=\"Poster " + std::to_string(i) + "\">\n";
  }
  return page("Poster Gallery | Demo Shop", body + "</main>");
}

// Shows who is signing in and lets the browser post the payload to the client listening on the
// given local port. With autoSubmit the script also calls send() on loading, without waiting for a
// click.
std::string CliSignInPage(int port, const Json& payload, bool autoSubmit) {
  // value() falls back to "" for a missing key but throws if payload is not an object or the entry
  // is not a string.
  const std::string email = payload.value("user_email", "");
  const std::string ws = payload.value("workspace_name", "");
  // The payload sits in a script element of type application/json, which the browser does not run;
  // the second script parses its text. DumpForHtml keeps a "</script>" inside a value from ending
  // that element. The button is disabled while a request runs and enabled again after a refusal or
  // an error, so the user can retry; after success it stays disabled. Posting JSON to another
  // origin makes the browser ask permission first with an OPTIONS request, which the listener has
  // to answer.
  std::string body = R"(<div class="card">
<h1>Authorize the Quorvel CLI</h1>
<p>Signed in as <strong>)" + HtmlEscape(email) + R"(</strong>.</p>
<p>Workspace: <strong>)" + HtmlEscape(ws) + R"(</strong></p>
<p>The command-line client on this computer is waiting on port )" + std::to_string(port) + R"(.</p>
<button id="authorize">Authorize</button>
<p id="status" class="muted"></p>
</div>
<script type="application/json" id="quorvel-callback">)" + DumpForHtml(payload) + R"(</script>
<script>
const payload = JSON.parse(document.getElementById('quorvel-callback').textContent);
const statusLine = document.getElementById('status');
const button = document.getElementById('authorize');
async function send() {
  button.disabled = true;
  statusLine.textContent = 'Sending the token to the CLI...';
  try {
    const answer = await fetch('http://127.0.0.1:)" + std::to_string(port) + R"(/callback', {
      method: 'POST',
      headers: {'Content-Type': 'application/json'},
      body: JSON.stringify(payload),
    });
    if (answer.ok) {
      statusLine.textContent = 'Done. You can close this tab and return to your terminal.';
    } else {
      statusLine.textContent = 'The CLI refused the sign-in (status ' + answer.status + ').';
      button.disabled = false;
    }
  } catch (e) {
    statusLine.textContent = 'Could not reach the CLI: ' + e;
    button.disabled = false;
  }
}
button.addEventListener('click', send);
)" + (autoSubmit ? "send();\n" : "") + "</script>";
  return page("Authorize the Quorvel CLI", body);
}

// Offers the token for copying by hand, with no script involved. The token and both names are
// escaped, so they appear literally whatever characters they contain.
std::string RemoteSignInPage(const std::string& tokenText, const std::string& email, const std::string& workspace) {
  std::string body = R"(<div class="card">
<h1>Sign in on another machine</h1>
<p>Signed in as <strong>)" + HtmlEscape(email) + "</strong>, workspace <strong>" + HtmlEscape(workspace) +
                     R"(</strong>.</p>
<p>Copy this token and run <code>quorvel login --token &lt;TOKEN&gt;</code> on the machine without a browser:</p>
<pre id="quorvel-token">)" + HtmlEscape(tokenText) + R"(</pre>
<p class="muted">The token grants access to your workspace; keep it private.</p>
</div>)";
  return page("Quorvel CLI token", body);
}

// The title is passed on unescaped because page escapes it for the head; escaping it before that
// call would do so twice.
std::string ErrorPage(const std::string& title, const std::string& message) {
  return page(title, "<div class=\"card\"><h1>" + HtmlEscape(title) + "</h1><p>" + HtmlEscape(message) + "</p></div>");
}

// ---- extraction ----

namespace {

// parseTag sets closing but does not reset it, so each call needs a fresh Tag. Attribute names are
// lower case and values already have their entities decoded; a repeated attribute keeps its last
// value.
struct Tag {
  std::string name;  // lower case, without '/'
  bool closing = false;
  std::map<std::string, std::string> attrs;
};

// Decodes in one pass, so "&amp;lt;" becomes "&lt;" and not "<". Names missing from the table,
// including other numeric references, stay as written.
std::string decodeEntities(const std::string& s) {
  static const std::map<std::string, std::string> named = {
      {"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"#39", "'"}, {"apos", "'"}, {"nbsp", " "}};
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '&') {
      size_t semi = s.find(';', i);
      // Limits the name to five characters, so a bare '&' does not pair up with a distant
      // semicolon.
      if (semi != std::string::npos && semi - i <= 6) {
        auto it = named.find(s.substr(i + 1, semi - i - 1));
        if (it != named.end()) {
          out += it->second;
          // Continues after the semicolon, since the loop's i++ steps past it.
          i = semi;
          continue;
        }
      }
    }
    out += s[i];
  }
  return out;
}

// Parses the tag starting at html[pos] == '<'; sets end to the position after '>'.
bool parseTag(const std::string& html, size_t pos, Tag& tag, size_t& end) {
  size_t i = pos + 1;
  if (i < html.size() && html[i] == '/') {
    tag.closing = true;
    i++;
  }
  size_t nameStart = i;
  while (i < html.size() && (std::isalnum(static_cast<unsigned char>(html[i])) || html[i] == '-')) i++;
  // Something like "a < b" or "<!doctype" has no name here; the caller then treats the '<' as
  // text.
  if (i == nameStart) return false;
  tag.name = ToLower(html.substr(nameStart, i - nameStart));
  while (i < html.size() && html[i] != '>') {
    // Skipping '/' as well as spaces keeps the slash of "<br/>" from becoming an attribute.
    if (std::isspace(static_cast<unsigned char>(html[i])) || html[i] == '/') {
      i++;
      continue;
    }
    size_t ks = i;
    while (i < html.size() && !std::isspace(static_cast<unsigned char>(html[i])) && html[i] != '=' && html[i] != '>')
      i++;
    std::string key = ToLower(html.substr(ks, i - ks));
    std::string value;
    if (i < html.size() && html[i] == '=') {
      i++;
      if (i < html.size() && (html[i] == '"' || html[i] == '\'')) {
        // Reads up to the matching quote, so a '>' inside a quoted value does not end the tag.
        char q = html[i++];
        size_t vs = i;
        while (i < html.size() && html[i] != q) i++;
        value = html.substr(vs, i - vs);
        if (i < html.size()) i++;
      } else {
        size_t vs = i;
        while (i < html.size() && !std::isspace(static_cast<unsigned char>(html[i])) && html[i] != '>') i++;
        value = html.substr(vs, i - vs);
      }
    }
    // A stray '=' produces an empty key; its value has been consumed, so the loop still advances,
    // and is dropped here.
    if (!key.empty()) tag.attrs[key] = decodeEntities(value);
  }
  // A tag cut off by the end of the text reports the end of the text, which finishes the caller's
  // loop.
  end = i < html.size() ? i + 1 : i;
  return true;
}

// A space is remembered and written only when another character follows, which trims both ends: "
// a \n b " becomes "a b".
std::string collapse(const std::string& s) {
  std::string out;
  bool space = false;
  for (char c : s) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      space = !out.empty();
    } else {
      if (space) out += ' ';
      space = false;
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string ResolveUrl(const std::string& base, const std::string& ref) {
  // The fragment names a place within a document, so links that differ just there resolve to the
  // same address.
  std::string r = ref.substr(0, ref.find('#'));
  if (r.rfind("http://", 0) == 0 || r.rfind("https://", 0) == 0) return r;
  size_t schemeEnd = base.find("://");
  if (schemeEnd == std::string::npos) return r;
  // Keeps the base's scheme with its colon and lets the reference supply the host.
  if (r.rfind("//", 0) == 0) return base.substr(0, schemeEnd + 1) + r;
  size_t hostEnd = base.find('/', schemeEnd + 3);
  std::string origin = hostEnd == std::string::npos ? base : base.substr(0, hostEnd);
  if (!r.empty() && r[0] == '/') return origin + r;
  std::string path = hostEnd == std::string::npos ? "/" : base.substr(hostEnd);
  // The query must go before the last '/' is looked for, or a slash inside it would count as a
  // directory.
  path = path.substr(0, path.find_first_of("?#"));
  // Replaces what follows the last slash: "a.png" against "/shop/products/x" gives
  // "/shop/products/a.png".
  return origin + path.substr(0, path.rfind('/') + 1) + r;
}

ScrapedPage ExtractProduct(const std::string& html, const std::string& pageUrl) {
  ScrapedPage out;
  std::map<std::string, std::string> meta;  // og:*, product:*, description
  std::string titleText, h1Text, itemDescription, itemPrice, itemCurrency;
  std::vector<std::string> blocks;
  std::vector<std::string> imgs;
  // Text blocks: the open block element and the text gathered since it opened.
  std::string openBlock, text;
  // Set by a tag with itemprop="description" and used up by the next piece of text, so a
  // description counts up to the first '<' after that tag.
  std::string pendingItemprop;
  bool inTitle = false;
  size_t i = 0;
  auto flushText = [&](const std::string& block) {
    // Collapsing before decoding leaves spaces that come from entities in place.
    std::string t = decodeEntities(collapse(text));
    text.clear();
    if (t.empty()) return;
    if (block == "h1") {
      if (h1Text.empty()) h1Text = t;
      blocks.push_back("# " + t);
    } else if (block == "h2" || block == "h3") {
      blocks.push_back("## " + t);
    } else if (block == "li") {
      blocks.push_back("- " + t);
    } else if (block == "p") {
      blocks.push_back(t);
    }
  };
  while (i < html.size()) {
    size_t lt = html.find('<', i);
    // Each round takes the text before the next '<' and then that tag, so text is credited to the
    // elements open at that point.
    std::string chunk = html.substr(i, lt == std::string::npos ? std::string::npos : lt - i);
    if (inTitle) titleText += chunk;
    if (!openBlock.empty()) text += chunk;
    if (!pendingItemprop.empty()) {
      std::string v = decodeEntities(collapse(chunk));
      if (pendingItemprop == "description" && itemDescription.empty()) itemDescription = v;
      pendingItemprop.clear();
    }
    if (lt == std::string::npos) break;
    // Comments are skipped whole, so tags inside them are ignored; an unclosed comment swallows
    // the rest.
    if (html.compare(lt, 4, "<!--") == 0) {
      size_t close = html.find("-->", lt);
      i = close == std::string::npos ? html.size() : close + 3;
      continue;
    }
    Tag tag;
    size_t end = lt + 1;
    if (!parseTag(html, lt, tag, end)) {
      if (!openBlock.empty()) text += '<';
      i = lt + 1;
      continue;
    }
    i = end;
    // A '<' in code or CSS is not markup, so the content is passed over. i stops at the closing
    // tag, which the next round reads and ignores.
    if (!tag.closing && (tag.name == "script" || tag.name == "style")) {
      size_t close = html.find("</" + tag.name, i);
      i = close == std::string::npos ? html.size() : close;
      continue;
    }
    if (tag.name == "title") {
      inTitle = !tag.closing;
      continue;
    }
    static const std::set<std::string> blockTags = {"h1", "h2", "h3", "p", "li"};
    if (blockTags.count(tag.name)) {
      // Any block tag, opening or closing, ends the current block, so "<li>one<li>two</li>" gives
      // two items. Inline tags such as "<strong>" leave the block open and their text joins it.
      if (!openBlock.empty()) flushText(openBlock);
      openBlock = tag.closing ? "" : tag.name;
      text.clear();
    }
    if (tag.closing) continue;
    if (tag.name == "meta") {
      // A missing name yields an empty key, which the next line skips. The first tag for a key
      // wins.
      std::string key = tag.attrs.count("property") ? tag.attrs["property"] : tag.attrs["name"];
      if (!key.empty() && !meta.count(ToLower(key))) meta[ToLower(key)] = tag.attrs["content"];
    }
    if (tag.name == "img" && tag.attrs.count("src")) {
      std::string src = tag.attrs["src"];
      // Embedded data: pictures are left out because they have no address to fetch.
      if (src.rfind("data:", 0) != 0 && !src.empty()) {
        imgs.push_back(ResolveUrl(pageUrl, src));
        std::string alt = tag.attrs.count("alt") ? tag.attrs["alt"] : "";
        // Images are added at once but a paragraph's text only when it ends, so a picture inside a
        // paragraph comes out ahead of it.
        blocks.push_back("![" + alt + "](" + imgs.back() + ")");
      }
    }
    if (tag.attrs.count("itemprop")) {
      // Reading attrs["content"] below may insert an entry, but a std::map keeps existing
      // references valid.
      const std::string& prop = tag.attrs["itemprop"];
      if (prop == "price" && itemPrice.empty()) itemPrice = tag.attrs["content"];
      // parseTag lower-cases attribute names, not values, so both spellings are listed.
      if (prop == "pricecurrency" || prop == "priceCurrency") {
        if (itemCurrency.empty()) itemCurrency = tag.attrs["content"];
      }
      if (prop == "description") pendingItemprop = "description";
    }
  }
  // Returns the first value that is not blank after trimming, so the argument order sets the
  // precedence.
  auto first = [](std::initializer_list<std::string> values) {
    for (const auto& v : values) {
      std::string t = Trim(v);
      if (!t.empty()) return t;
    }
    return std::string();
  };
  // The title element comes last because it may carry more than the name, as in ProductPage, which
  // appends " | Demo Shop".
  out.title = first({meta["og:title"], h1Text, decodeEntities(collapse(titleText))});
  out.description = first({meta["og:description"], meta["description"], itemDescription});
  out.price = first({meta["product:price:amount"], itemPrice});
  out.currency = first({meta["product:price:currency"], itemCurrency});
  std::set<std::string> seen;
  // Put in front so that the page's chosen picture leads. It often appears in the gallery too: for
  // a ProductPage with four pictures five addresses arrive here, and the set reduces them to four
  // while keeping their order.
  if (!meta["og:image"].empty()) imgs.insert(imgs.begin(), ResolveUrl(pageUrl, meta["og:image"]));
  for (const auto& u : imgs) {
    if (seen.insert(u).second) out.images.push_back(u);
  }
  std::string md;
  for (const auto& b : blocks) md += (md.empty() ? "" : "\n\n") + b;
  out.markdown = md;
  return out;
}

}  // namespace standin
