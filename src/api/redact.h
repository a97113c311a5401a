// Redaction of request bodies for the request log.
#pragma once

#include <string>
#include <string_view>

namespace quorvel::api {

// The body with embedded pictures and turn tokens replaced, in four passes,
// each over the result of the one before and each replacing every
// non-overlapping match from left to right:
//
//  1. "image", "first_frame_image" or "last_frame_image", blanks, ":", blanks
//     and a quoted value with no quote inside: `"<key>":"<base64 len=N>"`;
//  2. "images_base64", blanks, ":", blanks, "[" and everything up to the next
//     "]": `"images_base64":["<base64 len=N>"]`;
//  3. "data:image/" + subtype letters/digits/".+-" + ";base64," + base64
//     characters: `<base64 len=N>`;
//  4. "turn_token", blanks, ":", blanks and its value (a JSON string with its
//     escapes, or a bare scalar): `"turn_token":"<redacted>"`.
//
// N is the byte length of the whole matched text (key, quotes and separators
// included). "Blanks" are space, tab, newline, carriage return and form feed.
// Hand-written scanners: linear time, constant stack, whatever the body.
std::string redactRequestBody(std::string_view body);

}  // namespace quorvel::api
