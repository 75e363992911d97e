"""drovantis-fleet's package: records of many devices read, grouped, judged and written out.

Each module imports only those before it in the README's Layout table (a test holds it):
files, figures, kinds, settings, fleet, limits, rules, history, fleet_history, then outputs/.
tools/drovantis-fleet is the command line and nothing else.
"""
