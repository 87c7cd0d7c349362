"""Reference peer for bench_fernet: Fernet encrypt + decrypt of a 1 KiB message per round with
Python's `cryptography` package. Prints the rounds per second (best of five runs)."""
import sys
import time

from cryptography.fernet import Fernet


def main() -> None:
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 1.0
    fernet = Fernet(Fernet.generate_key())
    message = b"m" * 1024
    best = 0.0
    for _ in range(5):
        rounds = 0
        start = time.perf_counter()
        deadline = start + seconds / 5
        while True:
            for _ in range(100):
                fernet.decrypt(fernet.encrypt(message))
            rounds += 100
            now = time.perf_counter()
            if now >= deadline:
                break
        best = max(best, rounds / (now - start))
    print(f"{best:.0f}")


if __name__ == "__main__":
    main()
