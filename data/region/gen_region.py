#!/usr/bin/env python3
"""Regenerates region.json, the country table compiled into the server.

Names and alpha-3 codes come from Debian's iso-codes package (ISO 3166-1);
the continent of every code is fixed below. Run it by hand after an iso-codes
update and commit the result; the build only reads the committed file.

    python3 data/region/gen_region.py [/usr/share/iso-codes/json/iso_3166-1.json]
"""
import json
import os
import sys

CONTINENTS = {
    "Europe": "AD AL AT AX AZ BA BE BG BY CH CY CZ DE DK EE ES FI FO FR GB GG GI GR HR HU IE IM IS IT JE "
              "LI LT LU LV MC MD ME MK MT NL NO PL PT RO RS RU SE SI SJ SK SM TR UA VA XK",
    "North America": "AG AI AW BB BL BM BQ BS BZ CA CR CU CW DM DO GD GL GP GT HN HT JM KN KY LC MF MQ MS "
                     "MX NI PA PM PR SV SX TC TT US VC VG VI",
    "South America": "AR BO BR CL CO EC FK GF GY PE PY SR UY VE",
    "Asia": "AE AF AM BD BH BN BT CC CN CX GE HK ID IL IN IO IQ IR JO JP KG KH KP KR KW KZ LA LB LK MM MN "
            "MO MV MY NP OM PH PK PS QA SA SG SY TH TJ TM TW UZ VN YE",
    "Africa": "AO BF BI BJ BW CD CF CG CI CM CV DJ DZ EG EH ER ET GA GH GM GN GQ GW KE KM LR LS LY MA MG ML "
              "MR MU MW MZ NA NE NG RE RW SC SD SH SL SN SO SS ST SZ TD TG TN TZ UG YT ZA ZM ZW",
    "Oceania": "AS AU CK FJ FM GU KI MH MP NC NF NR NU NZ PF PG PN PW SB TK TL TO TV UM VU WF WS",
    "Antarctica": "AQ BV GS HM TF",
}
EXPECTED_COUNTS = {"Europe": 55, "North America": 41, "South America": 14, "Asia": 50, "Africa": 58,
                   "Oceania": 27, "Antarctica": 5}

# Short names the server has always shown for these rows, where ISO's differ.
SHORT_NAMES = {"MO": "Macau", "RU": "Russia", "TR": "Turkey"}

# Kosovo has no ISO 3166-1 row; "XK" and "UNK" are the codes in common use.
EXTRA_ROWS = [{"alpha_2": "XK", "alpha_3": "UNK", "name": "Kosovo", "official_name": "Republic of Kosovo"}]


def main():
    source = sys.argv[1] if len(sys.argv) > 1 else "/usr/share/iso-codes/json/iso_3166-1.json"
    with open(source, encoding="utf-8") as f:
        rows = json.load(f)["3166-1"] + EXTRA_ROWS

    continent_of = {}
    for continent, codes in CONTINENTS.items():
        codes = codes.split()
        assert len(codes) == EXPECTED_COUNTS[continent], (continent, len(codes))
        for code in codes:
            assert code not in continent_of, code
            continent_of[code] = continent

    table = {}
    for row in rows:
        code = row["alpha_2"]
        if code not in continent_of:
            sys.exit(f"no continent for {code}")
        name = SHORT_NAMES.get(code, row.get("common_name", row["name"]))
        table[code] = {
            "ISO31661": code,
            "ISO31662": row["alpha_3"],
            "name": name,
            "continent": continent_of[code],
            "official_name": row.get("official_name", row["name"]),
        }
    missing = set(continent_of) - set(table)
    if missing:
        sys.exit(f"codes without an ISO row: {sorted(missing)}")

    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "region.json")
    with open(out, "w", encoding="utf-8") as f:
        json.dump(dict(sorted(table.items())), f, ensure_ascii=False, separators=(",", ":"))
    print(f"wrote {len(table)} rows to {out}")


if __name__ == "__main__":
    main()
