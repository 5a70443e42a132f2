"""Writes inst/extdata/adlb_sample.{json,ndjson,dsjc}: a small, deterministic lab dataset that exercises every
dataType, nulls, a decimal column and non-ASCII text. Run once; the output is committed."""
import json
import random
import zlib

rng = random.Random(20261216)
columns = [
    {"itemOID": "IT.ADLB.STUDYID", "name": "STUDYID", "label": "Study Identifier", "dataType": "string", "length": 12, "keySequence": 1},
    {"itemOID": "IT.ADLB.USUBJID", "name": "USUBJID", "label": "Unique Subject Identifier", "dataType": "string", "length": 11, "keySequence": 2},
    {"itemOID": "IT.ADLB.SITENAME", "name": "SITENAME", "label": "Site Name", "dataType": "string", "length": 25},
    {"itemOID": "IT.ADLB.PARAMCD", "name": "PARAMCD", "label": "Parameter Code", "dataType": "string", "length": 8, "keySequence": 3},
    {"itemOID": "IT.ADLB.AVISITN", "name": "AVISITN", "label": "Analysis Visit (N)", "dataType": "integer", "length": 8, "keySequence": 4},
    {"itemOID": "IT.ADLB.AVAL", "name": "AVAL", "label": "Analysis Value", "dataType": "double"},
    {"itemOID": "IT.ADLB.AVALC", "name": "AVALC", "label": "Analysis Value (C)", "dataType": "decimal", "targetDataType": "decimal", "length": 10},
    {"itemOID": "IT.ADLB.BASE", "name": "BASE", "label": "Baseline Value", "dataType": "float"},
    {"itemOID": "IT.ADLB.ANL01FL", "name": "ANL01FL", "label": "Analysis Flag 01", "dataType": "boolean"},
    {"itemOID": "IT.ADLB.ADT", "name": "ADT", "label": "Analysis Date", "dataType": "date", "targetDataType": "integer", "displayFormat": "DATE9."},
    {"itemOID": "IT.ADLB.ADTM", "name": "ADTM", "label": "Analysis Datetime", "dataType": "datetime", "targetDataType": "integer", "displayFormat": "E8601DT."},
    {"itemOID": "IT.ADLB.ATM", "name": "ATM", "label": "Analysis Time", "dataType": "time", "targetDataType": "integer", "displayFormat": "TIME8."},
    {"itemOID": "IT.ADLB.LBDTC", "name": "LBDTC", "label": "Date/Time of Specimen Collection", "dataType": "datetime", "length": 16},
    {"itemOID": "IT.ADLB.REFURI", "name": "REFURI", "label": "Reference Document", "dataType": "URI", "length": 40},
]
sites = ["Zürich Universitätsspital", "São Paulo Clínica", "Kraków Szpital", "東京 クリニック"]
params = [("ALB", "g/L", 40.0), ("ALT", "U/L", 25.0), ("GLUC", "mmol/L", 5.4)]
rows = []
for s in range(1, 5):
    for visit in (0, 2, 4):
        for code, unit, centre in params:
            aval = round(rng.gauss(centre, centre / 10), 3)
            base = round(centre + rng.uniform(-1, 1), 2) if visit else None
            day = 1 + visit * 3 + s
            date = f"2024-03-{day:02d}"
            tm = f"{8 + s:02d}:{15 * visit % 60:02d}:00"
            row = ["CDISCPILOT01", f"01-701-{1000 + s}", sites[s - 1], code, visit,
                   aval, f"{aval:.3f}", base, visit > 0, date, f"{date}T{tm}", tm,
                   f"{date}T{tm[:5]}", "https://example.org/protocol/v2.pdf"]
            rows.append(row)
# a few gaps of the kinds real files hold
rows[3][5] = None
rows[4][6] = ""
rows[7][9] = None; rows[7][10] = None; rows[7][11] = None
rows[10][12] = "2024-03"
rows[11][8] = None
doc = {
    "datasetJSONCreationDateTime": "2026-12-16T10:00:00",
    "datasetJSONVersion": "1.1.0",
    "fileOID": "www.example.org/brenvolt/ADLB",
    "dbLastModifiedDateTime": "2026-12-15T18:30:00",
    "originator": "brenvolt example",
    "sourceSystem": {"name": "brenvolt", "version": "0.1.0"},
    "studyOID": "cdisc.com/CDISCPILOT01",
    "metaDataVersionOID": "MDV.MSGv2.0.SDTMIG.3.3.SDTM.1.7",
    "metaDataRef": "define.xml",
    "itemGroupOID": "IG.ADLB",
    "records": len(rows),
    "name": "ADLB",
    "label": "Laboratory Analysis Dataset",
    "columns": columns,
    "rows": rows,
}
def compact(value):
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"))


with open("inst/extdata/adlb_sample.json", "w", encoding="utf-8") as f:
    f.write(compact(doc))
meta = {k: v for k, v in doc.items() if k != "rows"}
ndjson = "".join(compact(line) + "\n" for line in [meta] + rows).encode("utf-8")
with open("inst/extdata/adlb_sample.ndjson", "wb") as f:
    f.write(ndjson)
with open("inst/extdata/adlb_sample.dsjc", "wb") as f:
    f.write(zlib.compress(ndjson, 9))
