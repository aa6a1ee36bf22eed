"""The maker's subtitle service: signed GETs over HTTP on 127.0.0.1, answered
from a small catalogue.

Scenario section "subtitle" (every member optional):

```json
{
  "subtitle": {
    "port": 0, "base": "/v1",
    "salt": "ServiceSaltOfThirtyCharacters01", "key": "FFFFFFFF-0000-1111-2222-333333333333",
    "max_age_ms": 600000,
    "subtitles": [
      {"zelk_id": "S1", "file_hashes": ["abc"], "tmdb_id": 603, "language": "zh", "title": "Demo Film",
       "year": 2020, "subtitle_files": [{"file_id": 9, "cd_number": 1, "file_name": "a.srt", "sub_format": "srt"}]}
    ],
    "downloads": {"S1": {"srt": "1\\n00:00:01,000 --> 00:00:02,000\\nhello\\n", "*": "..."}}
  },
  "faults": {"subtitle:/search": {"delay_s": 2, "times": 1}}
}
```

- Listens on 127.0.0.1:`port` (0: a free one). The port is written to
  ROOT/subtitle.port and journalled as {"event":"listen","service":"subtitle",
  "port":N} before the stand-in reports ready; point the server's
  `subtitle_url` at "http://127.0.0.1:N/v1" (or at a name the "dns" stand-in
  resolves to 127.0.0.1).
- `salt` and `key`: when both are set, every request must carry a valid
  "authx" signature (service salt, subtitle-service key; GET digested over
  the sorted decoded query), else 401 "invalid sign" (text/plain).
- Routes below `base` (default "/v1"), GET only (others 405):
  - "/search" and "/match": {"msg":"","code":0,"data":[...]} with the
    `subtitles` that fit every parameter sent: "file_hash" must be in the
    item's `file_hashes` (a member only the stand-in reads: it is not sent);
    "query" a part of "title", letter case ignored; "tmdb_id",
    "season_number", "episode_number" and "year" equal as numbers; "imdb_id"
    and "language" equal as texts. An item without the member a parameter
    asks about does not fit. Other parameters are ignored. Items are sent as
    written (member names and order kept), so odd-cased names reach the client.
  - "/detail/<id>": {"msg":"","code":0,"data":<item>} for the item whose
    "zelk_id" is the decoded id; else {"msg":"subtitle not found","code":404}
    without data (HTTP 200).
  - "/download/<id>?sub_format=F": 200 application/octet-stream with
    `downloads[id]`: a text for every format, or an object from format to
    text where "*" serves any format not listed. An unknown id or format: 404.
- Faults: keys "subtitle:/search", "subtitle:/match", "subtitle:/detail",
  "subtitle:/download", and "subtitle:/detail/<id>" or
  "subtitle:/download/<id>" for one id; members `times`, `delay_s`, `status`,
  `body_raw`, `content_type`, `answer`, `code`/`msg`, `drop` (see
  _signedhttp.py).
- Journal, one line per request: `service` "subtitle", `method`, `target`
  (the request target as sent: path and query in the order sent), `route`
  (the path below `base`, still escaped),
  `query` (name -> first value, decoded), `queryNames` (in the order sent),
  `bodyLength`, `signOk`, `signError`, `fault`; search and match add
  `found` (the ids answered), detail and download add `id`.
"""

import urllib.parse

import _signedhttp as signedhttp  # a sibling in the services folder
import standin

Answer = signedhttp.Answer
member = signedhttp.member

# Members of a catalogue entry that only the stand-in reads.
PRIVATE_MEMBERS = ("file_hashes",)


def _as_int(value):
    try:
        return int(value)
    except (TypeError, ValueError):
        return None


def fits(item, query):
    """Whether a catalogue item fits every search parameter sent."""
    for name, value in query.items():
        if name == "file_hash":
            if value not in (member(item, "file_hashes") or []):
                return False
        elif name == "query":
            title = member(item, "title")
            if not isinstance(title, str) or value.lower() not in title.lower():
                return False
        elif name in ("tmdb_id", "season_number", "episode_number", "year"):
            have = _as_int(member(item, name))
            if have is None or have != _as_int(value):
                return False
        elif name in ("imdb_id", "language"):
            if member(item, name) != value:
                return False
    return True


def public(item):
    return {k: v for k, v in item.items() if k.lower() not in PRIVATE_MEMBERS}


@standin.service("subtitle")
class Subtitle(signedhttp.SignedHttpService):
    name = "subtitle"
    default_base = "/v1"

    def catalogue(self):
        return [i for i in (self.section.get("subtitles") or []) if isinstance(i, dict)]

    def find(self, zelk_id):
        for item in self.catalogue():
            if str(member(item, "zelk_id", "")) == zelk_id:
                return item
        return None

    def fault_keys(self, route):
        # A fault for one id first, then the one for the whole route.
        keys = [self.name + ":" + route]
        head, _, zelk_id = route.rpartition("/")
        if head in ("/detail", "/download") and zelk_id:
            keys.append(self.name + ":" + head)
        return keys

    def route(self, method, route, query, body, log):
        if method != "GET":
            return Answer(405, b"")
        if route in ("/search", "/match"):
            found = [public(i) for i in self.catalogue() if fits(i, query)]
            log["found"] = [member(i, "zelk_id") for i in found]
            return Answer(200, {"msg": "", "code": 0, "data": found})
        head, _, zelk_id = route.rpartition("/")
        zelk_id = urllib.parse.unquote(zelk_id)
        if head == "/detail" and zelk_id:
            log["id"] = zelk_id
            item = self.find(zelk_id)
            if item is None:
                return Answer(200, {"msg": "subtitle not found", "code": 404})
            return Answer(200, {"msg": "", "code": 0, "data": public(item)})
        if head == "/download" and zelk_id:
            log["id"] = zelk_id
            files = (self.section.get("downloads") or {}).get(zelk_id)
            if isinstance(files, dict):
                fmt = query.get("sub_format", "")
                files = files.get(fmt, files.get("*"))
            if not isinstance(files, str):
                return Answer(404, b"")
            return Answer(200, files, "application/octet-stream")
        return Answer(404, b"")
