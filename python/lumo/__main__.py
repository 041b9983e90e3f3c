from lumo.cli import run

run()
