"""drovantis-fleet's package: records of many devices read, grouped, judged and written out.

    fleet.py      what a record becomes (Device, Settings, Region), how it is read (through
                  drovantis_records, the one strict reader, keeping a few fields), the
                  groups of peers and their medians. Imports: drovantis_records.
    limits.py     the --limits file (floors and rated peaks per model). Imports:
                  drovantis_records, fleet.
    rules.py      one function per flag, each returning a Flag (kind, numbers, text), and
                  judge(), which runs them. Imports: drovantis_records, fleet, limits.
    outputs/      table.py, report.py (the --json object, and what the page is given),
                  prometheus.py, charts.py (gnuplot, through drovantis_gnuplot): they read
                  devices, groups and flags, and judge nothing. Imports: drovantis_records,
                  drovantis_gnuplot, fleet, rules. page.py (with page.html) writes the page
                  from report.py's object alone, through files.py.

    files.py      every file the tools write (a new file in the target's folder renamed
                  into place, never through a link) and the history's checks before SQLite
                  opens it. Imports: drovantis_records.

tools/drovantis-fleet is the command line and nothing else.
"""
