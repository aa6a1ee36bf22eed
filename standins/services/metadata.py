"""The maker's metadata service: signed JSON over HTTP on 127.0.0.1 (the
transport of _signedhttp.py, shared with the subtitle service), answering
from a small catalogue of films, shows, people, genres, language tables and
images.

Scenario section "metadata" (every member optional):

```json
{
  "metadata": {
    "port": 0, "base": "",
    "salt": "ServiceSaltOfThirtyCharacters01", "key": "AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE",
    "max_age_ms": 600000,
    "catalogue": "standins/catalogue/metadata.json",
    "generated_films": 0
  },
  "faults": {"metadata:/search/item": {"code": 429, "times": 1}}
}
```

- Listens on 127.0.0.1:`port` (0: a free one). The port is written to
  ROOT/metadata.port and journalled as {"event":"listen","service":"metadata",
  "port":N} before the stand-in reports ready; point the server's `item_url`
  at "http://127.0.0.1:N" followed by `base`.
- `salt` and `key`: when both are set, every request but "/thumb/..." must
  carry a valid "authx" signature (service salt, metadata-service key; POST
  digested over the raw body, GET over the sorted decoded query), else 401.
- `catalogue`: a JSON object, or the path of a JSON file; default the shared
  catalogue ../catalogue/metadata.json beside this folder, which the
  end-to-end tests and the demo use. Its members: `files` (file base name ->
  {"movie": zelk id} or {"show", "season", "episode"}), `file_hashes` (the
  same by the server's file hash, looked at first), `third_party_hashes`
  (the same by cloud content hash), `movies` and `shows` (records as the
  service sends them, each with its `cleanData`; shows also carry
  `season_records` and `episode_records`), `people` (each with `pinYin`),
  `genres`, `lan` (kind -> language or "*" -> [{"key","value"}]) and `images`
  (path -> {"width","height"} for generated PNGs).
- `generated_films`: N > 0 adds N made-up films for large libraries (the
  benchmark, the stress test): the file "Bench.Film.NNNNN.mkv" (five digits,
  1 to N) is the film "g-NNNNN" titled "Bench Film NNNNN", TMDB id
  1000000 + NNNNN, poster "/pbench.jpg"; no catalogue entry is written for
  them, so any N costs nothing until asked.
- Routes below `base`; every JSON answer is an envelope
  {"code":0,"msg":"","data":...} declared application/json:
  - POST "/search/item": the body's `fileHash` in `file_hashes`, else the
    file's base name in `files`; POST
    "/search/byThirdPartyHash": `thirdPartyHash` in `third_party_hashes`.
    A movie answers {"cleanData","movie"}, an episode {"cleanData" (the
    show's), "episode"}; anything else {} (not identified).
  - POST "/detail/movie", "/detail/tv", "/detail/tv/season" (`season`
    absent means 0), "/detail/tv/season/episode", "/detail/person": the record
    whose id of kind `source` ("zelk_id", "tmdb_id" as decimal text,
    "imdb_id") is `sourceId`, as {"cleanData", "<kind>"}; unknown: {}.
  - POST "/search/multi": {"list": [...]} of the titles and people whose
    name holds `keyword` (letter case ignored).
  - POST "/genres": {"genres": [...]} of the body's `language` (its primary
    subtag), an empty list for another language.
  - GET "/lan/<kind>?lan=<language>": data the table (a list; [] when
    unknown).
  - GET "/t/p/<size>/<path>": the image bytes of a path the catalogue names
    (poster, backdrop, still, profile, logo or image path): ".jpg"/".jpeg"
    a JPEG and ".webp" a WebP (64x96, fixed bytes), ".png" a PNG of the
    `images` size (default 64x96) generated here; an unknown path 404.
  - GET "/thumb/<name>": unsigned, a 32x32 PNG (an actor photo on any host).
  - Anything else: 404; a known route with another method: 405. A POST body
    that is not a JSON object: HTTP 400.
- Faults: keys "metadata:/search/item:<file base name>" for the
  identification of one file (first), "metadata:<route>" (e.g.
  "metadata:/search/item", "metadata:/t/p/original/p603.jpg"), then
  "metadata:/t/p" for every image;
  members `times`, `delay_s`, `status`, `body_raw`, `content_type`, `answer`,
  `code`/`msg` (e.g. code 429 for the retry), `drop` (see _signedhttp.py).
- Journal, one line per request: `service` "metadata", `method`, `target`,
  `route`, `query`, `queryNames`, `bodyLength`, `signOk`, `signError`,
  `fault`, `body` (the request body as JSON, or null when it is not), and
  `found` (the id answered, or null).
"""

import base64
import functools
import json
import os
import posixpath
import re
import struct
import urllib.parse
import zlib

import _signedhttp as signedhttp  # a sibling in the services folder
import standin

Answer = signedhttp.Answer

DEFAULT_CATALOGUE = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "catalogue",
                                 "metadata.json")
IMAGE_EXTS = (".jpg", ".jpeg", ".png", ".webp")
PATH_KEYS = ("poster_path", "backdrop_path", "still_path", "profile_path", "logo_path", "file_path")

# Made once with ffmpeg's test source (64x96): real files for the decoders.
JPEG_64x96 = ("/9j/4AAQSkZJRgABAgAAAQABAAD//gAQTGF2YzU5LjM3LjEwMAD/2wBDAAgQEBMQExYWFhYWFhoYGhsbGxoaGhobGxsdHR0iIiId"
              "HR0bGx0dICAiIiUmJSMjIiMmJigoKDAwLi44ODpFRVP/xACaAAADAQEBAQAAAAAAAAAAAAAABwgGBQQCAQADAQEBAQEAAAAAAAAA"
              "AAAABggHBQQDARAAAgECAgUICQUBAQAAAAAAAAECAwQhETHSQQUSFZJxkQYiQkOxwZNh8FQyI1LRFDPToVFTEQACAQMBBQYDCAMB"
              "AAAAAAAAAQIRBAMFMdIhQRKRUYFCBiJhUhOhlNEVFHHTVCPB8LH/wAARCABgAEADARIAAhIAAxIA/9oADAMBAAIRAxEAPwCfwAAA"
              "Zh2Leyq3GTXdh+T/ANyWl+j3iodTBaZM/Fe2PzP/AEtr/wDPib+Ieq+obLSm8cm8udKv0YbVVNx65P2xT4V2zSafS0bI4Mrib0ZL"
              "494hG44dAs8a96nmdFVyk4pNbelQ6aJ9zcv3JRKQt/S+n4o/5FkzyaVXKTik1tcVjcWk+6TlTvHUSnyje/NXPtqmsTEW/wDlOnf0"
              "rT7vi3Tni19SfzS7WcYqzk6y+VtvY09UYCIPzbUf7t394y7x8hl+nD5Y9iE+aCVCm9mXR8ZFaGDYdcvsVKzjlSVEskU/GsemTfxb"
              "fxNbJlt/UmpYKVyRzJR6UssE+7i5R6ZuXxlJ1rx4mqOBb7wpV2ovuSeCTxT6JfrljgjUDi4L7Hmai/ZJ8nsf7P8AGhlxpmqelr3T"
              "oyywaucMV1SnBdM4pUq54226Vb4xcqRTcqDrA5wDoBOHZvs3+44Ly8h9rCVKjJfy/wDJzX/n+MfHpfd00XCEacYxjFRjFKMYxSSi"
              "lgkksEktCAAAWqSSSSySwSWw+hqSSVFwS5H6YHOcskpSlJylJuUpSbbk3xbbfFtvaz5i1AaQLrAWYDWBP4FigQAA1ALMBsAn8Bag"
              "NIF1Aajs92nlTkra/qOUJP7dxOTbg34asni4N6JP6Nvd0IsawMAAv8AAAFmA1gT+AtQGkC6wFmA1gT+BYoEAANQCzAbAJ/AWoDSB"
              "dQCzAawMAAv8AAAFmA1gT+AtQGkC6wFmA1gT+BYoEAANQCzAbAJ/AWoDSBdQCzAawMAAv8n7d+wDOLnmBrl3zNqdzy0bkS/5mRGU"
              "Ve8xMm9raSySUsO1GwkhXm0nYoqBbBO1jyH0x2RuxPbw2mElj23Ioww605HVEz5jJkLJ8qPAbFZcjuHuo6CXyhc2xlEClZ7BSjZm"
              "ZKeq+5mWm7xPLa76tqGXFCs+hR9c0LASc1hlybHDxb3RsELPqeHLsjk8VHeEUp7lu24EuCtzYa4rTJv0GWteqHa90bh2uNHuMuyW"
              "Lxctw0kZlWvm/on1J+hnyc+1sVkVf1VpGlG1Oc4NV5e7Gk2ufS2jjEkqzx3y6oXlnj4JuOac8TVeXux9MmufS5Jd4lmcjv22Xgrc"
              "2GuO83230K5w0rPD4SnuErHZel535sfbLdNnMHdbrr18+GVNdLl6osnY3zD6qsce3Hc+Ecf8pQZnGDR7jFtli8HLcO6bJ7uqRm26"
              "lHrk31KJ2hEw6zG4SULS9dY9Sk4Y4Ra71KeVRe3hRnQPRp8bjJTotLlpx6lJxjCLjwo1LJOEXWvCj4ribwdKnuytFYyp9ctU3B48"
              "l1CSdFL7PxOEYvg9WWOJccVz4Qx/yk+HDl2cu35lDnT/AKx0C1cSWatPt/5nxLKWs268mXsjvman/9k=")
WEBP_64x96 = ("UklGRkACAABXRUJQVlA4IDQCAADwEgCdASpAAGAAPu1yrlCpp6QjrBcYiTAdiWwAzukAPxA7GLAvOPxc/cDo/uAe+9pA9Tv4A/yW"
              "kA/hf+G/V3r//T/0rj2O8BL/oHaP/j57cyUfrD4gD7n6JPtKhztGwooo3+dze5RtVTBYotiTtRdIObziKNiB9gQb27ndzu5ojwr3"
              "NTAfvRGDPdEk8nR0TvL5gB9T7xw4naynCkeKWcRgAP12lp822iEKOJ68wQ4IaLRPGYAnpURzpt1/falS2LSAIBOUxE+sdrKkrbNh"
              "o5hgK+3O/VQ1Cl59o90f5idRI/Eqo4OTmVpvSeifRz/5mlIYdq+/mSwtaLv9iuvBT5xM5Q2sNwvyNKV6g3xCa7/20Bd8CfdQst6P"
              "PXSzRni2i9jLGnZezIsaBFp0ZPMaq0MQ6iKXz+NxBrAVKHAcATTz1ENFhpecyE78v/PgeV7/lzIIUfuXPETloHRaU+nXn/esB6p6"
              "Kux3OsANB/zO3H6AxXjHDde0xUE9zQctBaKa75UsHXDiqe35NR+CAjA0L3JhLjSde2yMv1v3Nmp4JNZXnvZT/TloSlcMi+CBbjXg"
              "KeU4ts2xp949JjsCO05CvGsSb6xZRmdqROBv05JT9ozrvSlqsohkM7EaTpJqHhEWNA0BP4rd5UmWbXAPEDnCa90aqySHCa42Td69"
              "xNaci/AEyd0nPiQqnZFYHFPsJLezB6bpQwzrR+yn4gXPdx+jq3GMxFnTAMSlZOv9fAwPlV3dIXjiDAA=")


GENERATED_FILE = re.compile(r"^Bench\.Film\.(\d{5})\.mkv$")
GENERATED_ID = re.compile(r"^g-(\d{5})$")


@functools.lru_cache(maxsize=64)  # sizes repeat: made once, answered many times
def png(width, height, seed=0):
    """A valid RGB PNG of a colour gradient, stdlib only."""
    rows = bytearray()
    for y in range(height):
        rows.append(0)  # filter: none
        for x in range(width):
            rows += bytes(((x * 255 // max(width - 1, 1) + seed) & 255, (y * 255 // max(height - 1, 1)) & 255, 128))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(bytes(rows))) + chunk(b"IEND", b""))


def envelope(data):
    return {"code": 0, "msg": "", "data": data}


def strip(record, *private):
    return {k: v for k, v in record.items() if k not in private}


def image_paths(value, out):
    if isinstance(value, dict):
        for k, v in value.items():
            if k in PATH_KEYS and isinstance(v, str) and v.lower().endswith(IMAGE_EXTS):
                out.add(v)
            else:
                image_paths(v, out)
    elif isinstance(value, list):
        for v in value:
            image_paths(v, out)


class Catalogue:
    def __init__(self, data, generated_films=0):
        self.data = data
        self.movies = data.get("movies", [])
        self.shows = data.get("shows", [])
        self.people = data.get("people", [])
        self.images = set(data.get("images", {}))
        image_paths(data, self.images)
        self.generated_films = int(generated_films)
        if self.generated_films > 0:
            self.images.add("/pbench.jpg")

    def generated(self, number):
        """The made-up film `number` (1..generated_films), or None."""
        if not 1 <= number <= self.generated_films:
            return None
        zid = "g-%05d" % number
        title = "Bench Film %05d" % number
        return {"zelk_id": zid, "language": "en-US", "adult": False, "title": title, "original_title": title,
                "overview": "", "release_date": "2000-01-01", "runtime": 90, "status": "Released",
                "vote_average": 5.0, "vote_count": 1, "tmdb_id": 1000000 + number, "imdb_id": "",
                "poster_path": "/pbench.jpg", "backdrop_path": None, "genres": [{"id": 18, "name": "Drama"}],
                "production_countries": [],
                "cleanData": {"zelkId": zid, "tmdbId": 1000000 + number, "imdbId": "", "pinYin": {}}}

    def generated_file(self, name):
        m = GENERATED_FILE.match(name)
        return {"movie": "g-" + m.group(1)} if m and self.generated(int(m.group(1))) else None

    def _find(self, records, source, source_id):
        if records is self.movies and self.generated_films > 0:
            number = None
            m = GENERATED_ID.match(str(source_id)) if source == "zelk_id" else None
            if m:
                number = int(m.group(1))
            elif source == "tmdb_id" and str(source_id).isdigit() and int(source_id) > 1000000:
                number = int(source_id) - 1000000
            if number is not None:
                found = self.generated(number)
                if found:
                    return found
        for r in records:
            if source == "zelk_id" and r.get("zelk_id") == source_id:
                return r
            if source == "tmdb_id" and str(r.get("tmdb_id", r.get("id"))) == str(source_id):
                return r
            if source == "imdb_id" and source_id and r.get("imdb_id") == source_id:
                return r
        return None

    def movie(self, source, source_id):
        m = self._find(self.movies, source, source_id)
        return None if m is None else {"cleanData": m.get("cleanData"), "movie": strip(m, "cleanData")}

    def show(self, source, source_id):
        for s in self.shows:
            if ((source == "zelk_id" and s.get("zelk_id") == source_id) or
                    (source == "tmdb_id" and str(s.get("id")) == str(source_id)) or
                    (source == "imdb_id" and source_id and s.get("imdb_id") == source_id)):
                return s
        return None

    def episode(self, show, season, episode):
        for e in show.get("episode_records", []):
            if e.get("season_number") == season and e.get("episode_number") == episode:
                return e
        return None

    def identified(self, hit):
        if not hit:
            return {}
        if "movie" in hit:
            return self.movie("zelk_id", hit["movie"]) or {}
        show = self.show("zelk_id", hit.get("show"))
        e = show and self.episode(show, hit.get("season"), hit.get("episode"))
        return {"cleanData": show["cleanData"], "episode": e} if e else {}


@standin.service("metadata")
class Metadata(signedhttp.SignedHttpService):
    name = "metadata"
    default_base = ""

    def __init__(self, ctx, section):
        super().__init__(ctx, section)
        source = self.section.get("catalogue", DEFAULT_CATALOGUE)
        if isinstance(source, str):
            with open(source, encoding="utf-8") as f:
                source = json.load(f)
        self.catalogue = Catalogue(source, self.section.get("generated_films", 0))

    def unsigned(self, route):
        return route.startswith("/thumb/")

    def body_fault_keys(self, route, body):
        if route != "/search/item":
            return []
        try:
            request = json.loads(body)
        except ValueError:
            return []
        if not isinstance(request, dict):
            return []
        return [self.name + ":/search/item:" + posixpath.basename(str(request.get("fileName", "")))]

    def fault_keys(self, route):
        keys = [self.name + ":" + route]
        if route.startswith("/t/p/"):
            keys.append(self.name + ":/t/p")
        return keys

    def route(self, method, route, query, body, log):
        try:
            request = json.loads(body) if body else None
        except ValueError:
            request = None
        log["body"] = request
        if route.startswith("/t/p/") or route.startswith("/thumb/"):
            if method != "GET":
                return Answer(405, b"")
            return self.image(route, log)
        if route.startswith("/lan/") and len(route) > len("/lan/"):
            if method != "GET":
                return Answer(405, b"")
            tables = self.catalogue.data.get("lan", {}).get(urllib.parse.unquote(route[len("/lan/"):]), {})
            lan = query.get("lan", "")
            return Answer(200, envelope(tables.get(lan, tables.get("*", []))))
        handler = {
            "/search/item": self.search_item,
            "/search/byThirdPartyHash": self.search_hash,
            "/detail/movie": self.detail_movie,
            "/detail/tv": self.detail_tv,
            "/detail/tv/season": self.detail_season,
            "/detail/tv/season/episode": self.detail_episode,
            "/detail/person": self.detail_person,
            "/search/multi": self.search_multi,
            "/genres": self.genres,
        }.get(route)
        if handler is None:
            return Answer(404, b"")
        if method != "POST":
            return Answer(405, b"")
        if not isinstance(request, dict):
            return Answer(400, envelope(None) | {"code": 400, "msg": "bad request"})
        data, found = handler(request)
        log["found"] = found
        return Answer(200, envelope(data))

    # -- identification ------------------------------------------------------

    def _answer(self, hit):
        data = self.catalogue.identified(hit)
        found = (data.get("movie") or data.get("episode") or {}).get("zelk_id")
        return data, found

    def search_item(self, req):
        name = posixpath.basename(str(req.get("fileName", "")))
        hit = (self.catalogue.data.get("file_hashes", {}).get(str(req.get("fileHash", "")))
               or self.catalogue.data.get("files", {}).get(name) or self.catalogue.generated_file(name))
        return self._answer(hit)

    def search_hash(self, req):
        return self._answer(self.catalogue.data.get("third_party_hashes", {}).get(str(req.get("thirdPartyHash", ""))))

    # -- details ---------------------------------------------------------------

    def detail_movie(self, req):
        data = self.catalogue.movie(req.get("source"), req.get("sourceId"))
        return (data, data["movie"]["zelk_id"]) if data else ({}, None)

    def detail_tv(self, req):
        show = self.catalogue.show(req.get("source"), req.get("sourceId"))
        if not show:
            return {}, None
        return {"cleanData": show["cleanData"], "tv": strip(show, "cleanData", "season_records",
                                                           "episode_records")}, show["zelk_id"]

    def detail_season(self, req):
        show = self.catalogue.show(req.get("source"), req.get("sourceId"))
        number = req.get("season", 0)
        for s in (show or {}).get("season_records", []):
            if s.get("season_number") == number:
                return {"cleanData": show["cleanData"], "season": s}, "%s/%d" % (show["zelk_id"], number)
        return {}, None

    def detail_episode(self, req):
        show = self.catalogue.show(req.get("source"), req.get("sourceId"))
        e = show and self.catalogue.episode(show, req.get("season", 0), req.get("episode", 0))
        return ({"cleanData": show["cleanData"], "episode": e}, e["zelk_id"]) if e else ({}, None)

    def detail_person(self, req):
        p = self.catalogue._find(self.catalogue.people, req.get("source"), req.get("sourceId"))
        if not p:
            return {}, None
        return {"cleanData": {"pinYin": p.get("pinYin", {}), "zelkId": p["zelk_id"]},
                "person": strip(p, "pinYin")}, p["zelk_id"]

    # -- lists -----------------------------------------------------------------

    def search_multi(self, req):
        word = str(req.get("keyword", "")).lower()
        out = []
        for m in self.catalogue.movies:
            if word and word in m.get("title", "").lower() and (req.get("includeAdult") or not m.get("adult")):
                out.append({"type": "movie", "source": "zelk_id", "sourceId": m["zelk_id"], "name": m["title"],
                            "posterPath": m.get("poster_path") or "", "releaseDate": m.get("release_date", ""),
                            "firstAirDate": "", "lastAirDate": "", "genres": m.get("genres", []),
                            "NumberOfSeasons": 0, "productionCountries": m.get("production_countries", [])})
        for s in self.catalogue.shows:
            if word and word in s.get("name", "").lower():
                out.append({"type": "tv", "source": "zelk_id", "sourceId": s["zelk_id"], "name": s["name"],
                            "posterPath": s.get("poster_path") or "", "releaseDate": "",
                            "firstAirDate": s.get("first_air_date", ""), "lastAirDate": s.get("last_air_date", ""),
                            "genres": s.get("genres", []), "NumberOfSeasons": s.get("number_of_seasons", 0),
                            "productionCountries": s.get("production_countries", [])})
        return {"list": out}, [o["sourceId"] for o in out]

    def genres(self, req):
        lan = str(req.get("language", "")).split("-")[0].lower()
        return {"genres": [g for g in self.catalogue.data.get("genres", []) if g.get("language") == lan]}, lan

    # -- images ----------------------------------------------------------------

    def image(self, route, log):
        if route.startswith("/thumb/"):
            log["found"] = route
            return Answer(200, png(32, 32, 7), "image/png")
        # "/t/p/<size>/<path>"
        parts = route.split("/", 4)
        path = "/" + urllib.parse.unquote(parts[4]) if len(parts) == 5 else ""
        if path not in self.catalogue.images:
            log["found"] = None
            return Answer(404, b"", "text/plain")
        log["found"] = path
        lower = path.lower()
        if lower.endswith(".png"):
            size = self.catalogue.data.get("images", {}).get(path, {})
            return Answer(200, png(int(size.get("width", 64)), int(size.get("height", 96))), "image/png")
        if lower.endswith(".webp"):
            return Answer(200, base64.b64decode(WEBP_64x96), "image/webp")
        return Answer(200, base64.b64decode(JPEG_64x96), "image/jpeg")
