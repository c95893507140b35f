# Placeholder until the image build lands.
