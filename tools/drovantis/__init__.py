"""drovantis-fleet's package: records of many devices read, grouped, judged and written out.

Each module imports only those before it in the README's Layout table (a test holds it):
files, figures, kinds, settings, fleet, limits, rules, history, fleet_history, then outputs/.
cli.py is the command line (tools/drovantis-fleet runs it from a checkout, and pyproject.toml
names it as the entry point).
"""
