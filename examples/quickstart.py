"""What `make demo` runs: load kol and show what it is."""
import kol

print(f"kol {kol.__version__} ({kol._build_profile} build)")
