"""Reading the linked ELF that the build leaves beside each image."""
import subprocess


def symbols(elf):
    """{name: address} of the ELF's symbols, as arm-none-eabi-nm lists them."""
    out = subprocess.run(["arm-none-eabi-nm", elf], check=True, stdout=subprocess.PIPE, text=True).stdout
    syms = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3:
            syms[parts[2]] = int(parts[0], 16)
    return syms
