<?php
// Receives the multipart upload form: the "manifest" field and the file parts. It reads the request body
// itself when PHP leaves it unparsed (enable_post_data_reading=0: any size, any number of files, manifest
// checked before the files are read), and otherwise takes the form PHP has already parsed into $_POST/$_FILES.
// Either way every file part ends up staged in the data folder's temporary folder, hashed and synced.

declare(strict_types=1);

namespace Duskmere\Service;

final class UploadReceiver
{
    private const MAX_MANIFEST_BYTES = 64 * 1024 * 1024;

    /** @var list<string> */
    private array $tempFiles = [];
    private ?MultipartReader $reader = null;
    private bool $parsedByPhp = false;

    public function __construct(private readonly ContentStore $contents)
    {
    }

    /**
     * @param callable(string): array<string, true> $onManifest checks the manifest text (and may refuse the
     *     request) and returns the form fields the manifest names; other file parts are not kept
     * @return array{manifest: string, parts: array<string, ReceivedPart>}
     */
    public function receive(string $contentType, callable $onManifest): array
    {
        if ($_POST !== [] || $_FILES !== []) {
            $this->parsedByPhp = true;
            return $this->receiveParsedForm($onManifest);
        }
        if (filter_var(ini_get('enable_post_data_reading'), FILTER_VALIDATE_BOOLEAN)) {
            // PHP read the body but kept nothing: it was larger than post_max_size.
            throw new HttpError(413, 'The upload is larger than PHP\'s post_max_size ('
                . ini_get('post_max_size') . '); raise it or set enable_post_data_reading=0 for the service.');
        }
        $boundary = MultipartReader::boundaryOf($contentType);
        if ($boundary === null) {
            throw new HttpError(400, 'An upload must be sent as multipart/form-data with a boundary.');
        }
        $this->reader = new MultipartReader(fopen('php://input', 'rb'), $boundary);
        return $this->receiveStream($onManifest);
    }

    /** Why named parts may be missing when the fault lies in PHP's limits rather than in the client. */
    public function missingPartHint(): string
    {
        $limit = (int) ini_get('max_file_uploads');
        if ($this->parsedByPhp && count($_FILES) >= $limit) {
            return " PHP keeps at most max_file_uploads=$limit files per request; raise it or set "
                . 'enable_post_data_reading=0 for the service.';
        }
        return '';
    }

    /** Reads and drops the rest of the body, so a refusal is not lost in a reset connection. */
    public function drain(): void
    {
        $this->reader?->drain();
    }

    /** Removes staged files that were not moved into the content store. */
    public function discard(): void
    {
        foreach ($this->tempFiles as $file) {
            if (is_file($file)) {
                @unlink($file);
            }
        }
        $this->tempFiles = [];
    }

    private function receiveStream(callable $onManifest): array
    {
        $manifest = null;
        $wanted = null;
        $parts = [];
        while (($part = $this->reader->nextPart()) !== null) {
            $name = $part['name'];
            if ($name === 'manifest') {
                if ($manifest !== null) {
                    throw new HttpError(400, 'The form carries the manifest field twice.');
                }
                $manifest = '';
                $this->reader->readBody(static function (string $piece) use (&$manifest): void {
                    $manifest .= $piece;
                    if (strlen($manifest) > self::MAX_MANIFEST_BYTES) {
                        throw new HttpError(413, 'The manifest field is larger than 64 MiB.');
                    }
                });
                $wanted = $onManifest($manifest);
                continue;
            }
            if (isset($parts[$name])) {
                throw new HttpError(400, "The form carries the field \"$name\" twice.");
            }
            if ($wanted !== null && !isset($wanted[$name])) {
                $this->reader->readBody(null);
                continue;
            }
            $parts[$name] = $this->stageFromReader();
        }
        if ($manifest === null) {
            throw new HttpError(400, 'The upload form has no "manifest" field.');
        }
        return ['manifest' => $manifest, 'parts' => array_intersect_key($parts, $wanted)];
    }

    private function stageFromReader(): ReceivedPart
    {
        $path = $this->newTempFile();
        $handle = fopen($path, 'wb');
        $context = hash_init('sha256');
        $size = 0;
        try {
            $this->reader->readBody(static function (string $piece) use ($handle, $context, &$size): void {
                if (fwrite($handle, $piece) !== strlen($piece)) {
                    throw new \RuntimeException('Short write while staging an uploaded file.');
                }
                hash_update($context, $piece);
                $size += strlen($piece);
            });
            fflush($handle);
            fsync($handle);
        } finally {
            fclose($handle);
        }
        return new ReceivedPart($path, $size, hash_final($context));
    }

    private function receiveParsedForm(callable $onManifest): array
    {
        $manifest = $_POST['manifest'] ?? null;
        if (!is_string($manifest)) {
            throw new HttpError(400, 'The upload form has no "manifest" field.');
        }
        $wanted = $onManifest($manifest);
        $parts = [];
        foreach ($_FILES as $name => $file) {
            if (!isset($wanted[$name])) {
                continue;
            }
            if (is_array($file['error'])) {
                throw new HttpError(400, "The form field \"$name\" carries several files.");
            }
            match ($file['error']) {
                UPLOAD_ERR_OK => null,
                UPLOAD_ERR_INI_SIZE, UPLOAD_ERR_FORM_SIZE => throw new HttpError(413, "The file of \"$name\" is "
                    . 'larger than PHP\'s upload_max_filesize (' . ini_get('upload_max_filesize') . ').'),
                UPLOAD_ERR_PARTIAL, UPLOAD_ERR_NO_FILE => throw new HttpError(400, "The file of \"$name\" arrived incomplete."),
                default => throw new \RuntimeException("PHP could not store the upload of $name (error {$file['error']})."),
            };
            $path = $this->newTempFile();
            if (!move_uploaded_file($file['tmp_name'], $path)) {
                throw new \RuntimeException("Cannot move the upload of $name into the data folder.");
            }
            ContentStore::sync($path);
            $parts[$name] = new ReceivedPart($path, filesize($path), hash_file('sha256', $path));
        }
        return ['manifest' => $manifest, 'parts' => $parts];
    }

    private function newTempFile(): string
    {
        $path = $this->contents->newTempFile();
        $this->tempFiles[] = $path;
        return $path;
    }
}
