"""The maker's metadata service, for now with an empty catalogue: signed JSON
over HTTP on 127.0.0.1, on the same transport as the subtitle service.

Scenario section "metadata" (every member optional):

```json
{
  "metadata": {
    "port": 0, "base": "",
    "salt": "ServiceSaltOfThirtyCharacters01", "key": "AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE",
    "max_age_ms": 600000
  },
  "faults": {"metadata:/search/item": {"code": 429, "times": 1}}
}
```

- Listens on 127.0.0.1:`port` (0: a free one). The port is written to
  ROOT/metadata.port and journalled as {"event":"listen","service":"metadata",
  "port":N} before the stand-in reports ready; point the server's `item_url`
  at "http://127.0.0.1:N" followed by `base`.
- `salt` and `key`: when both are set, every request must carry a valid
  "authx" signature (service salt, metadata-service key; POST digested over
  the raw body, GET over the sorted decoded query), else 401 "invalid sign".
- Routes below `base`, every answer an envelope {"code":0,"msg":"","data":...}
  declared application/json, from an empty catalogue:
  - POST "/search/item", "/search/byThirdPartyHash", "/detail/movie",
    "/detail/tv", "/detail/tv/season", "/detail/tv/season/episode",
    "/detail/person": data {"cleanData":null,"movie":null,"episode":null,
    "person":null,"tv":null,"season":null} (nothing identified). The body
    must be a JSON object, else HTTP 400.
  - POST "/search/multi": data {"list":[]}. POST "/genres": data
    {"genres":[]}.
  - GET "/lan/<kind>?lan=<language>": data [].
  - GET "/t/p/<size>/<path>" (images): 404.
  - Anything else: 404; a known route with another method: 405.
- Faults: keys "metadata:<route>" (e.g. "metadata:/search/item"); members
  `times`, `delay_s`, `status`, `body_raw`, `content_type`, `answer`,
  `code`/`msg` (e.g. code 429 for the retry), `drop` (see _signedhttp.py).
- Journal, one line per request: `service` "metadata", `method`, `target`,
  `route`, `query`, `queryNames`, `bodyLength`, `signOk`, `signError`,
  `fault`, and `body` (the request body as JSON, or null when it is not).
"""

import json

import _signedhttp as signedhttp  # a sibling in the services folder
import standin

Answer = signedhttp.Answer

SCRAPE_ROUTES = ("/search/item", "/search/byThirdPartyHash", "/detail/movie", "/detail/tv", "/detail/tv/season",
                 "/detail/tv/season/episode", "/detail/person")


def envelope(data):
    return {"code": 0, "msg": "", "data": data}


@standin.service("metadata")
class Metadata(signedhttp.SignedHttpService):
    name = "metadata"
    default_base = ""

    def route(self, method, route, query, body, log):
        try:
            request = json.loads(body) if body else None
        except ValueError:
            request = None
        log["body"] = request
        if route in SCRAPE_ROUTES or route in ("/search/multi", "/genres"):
            if method != "POST":
                return Answer(405, b"")
            if not isinstance(request, dict):
                return Answer(400, envelope(None) | {"code": 400, "msg": "bad request"})
            if route == "/search/multi":
                return Answer(200, envelope({"list": []}))
            if route == "/genres":
                return Answer(200, envelope({"genres": []}))
            return Answer(200, envelope({k: None for k in ("cleanData", "movie", "episode", "person", "tv", "season")}))
        if route.startswith("/lan/") and len(route) > len("/lan/"):
            if method != "GET":
                return Answer(405, b"")
            return Answer(200, envelope([]))
        return Answer(404, b"")
